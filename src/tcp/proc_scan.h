#pragma once
// Reading what the binding code needs to know about other processes from a /proc tree: their network
// name-space inode, listening TCP sockets (socket tables and descriptors) and container name
// (environment and control groups). The root is a parameter so that tests run on small trees of their
// own. Content is untrusted: malformed lines are logged or skipped, never trusted.
//
// Pure functions over the file system; any thread. `quiet` suppresses every log line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tcp/tcp_addr.h"

namespace qv::tcp {

inline constexpr const char* kProcRoot = "/proc";
// Socket tables are read line by line through a buffer of this size; a longer line ends the table.
inline constexpr std::size_t kSocketTableBuffer = 256 * 1024;

// The numeric entries of the root (process ids), ascending.
std::vector<int> ProcessIds(const std::string& root);

// The inode of <root>/<pid>/ns/net, following links; 0 when it cannot be looked up or is neither a
// plain file nor a link.
std::uint64_t NamespaceInode(const std::string& root, int pid);
std::uint64_t NamespaceInodeAt(const std::string& path);

// The rows of a socket table (/proc/<pid>/net/tcp or tcp6), each split at white space: the header is
// skipped, lines of more than 9 fields are rows, lines of fewer than 3 fields that are all "0" (the
// empty line too) are skipped silently, any other line is logged WARN. A file that cannot be opened
// is logged DEBUG and gives no rows.
std::vector<std::vector<std::string>> ReadSocketTable(const std::string& path, bool quiet);

// The local address field of a socket table row, "0100007F:23F0": the address in hexadecimal as the
// kernel writes it (IPv4 as one little-endian word, IPv6 as four), the port as a 16-bit hexadecimal
// number.
Result<TcpAddr> ParseSocketAddress(std::string_view text);

// The link targets of the entries of a descriptor directory (/proc/<pid>/fd); an unreadable directory
// is logged WARN and gives none, an unreadable link is skipped.
std::vector<std::string> ListFdTargets(const std::string& dir, bool quiet);

// The local addresses of the listening TCP sockets (IPv4 and IPv6 tables) that the process holds
// open, in descriptor order.
std::vector<TcpAddr> GetListeningSockets(const std::string& root, int pid, bool quiet);

// The container name of a process: "HN=" and the twelve hexadecimal digits of its environment's
// HOSTNAME, else "HN=" and the first twelve digits of its docker control-group id, else "LX=" and the
// name of its lxc control group as it stands (the HN= names in lower case). The error text collects every
// reason, each followed by "; ".
Result<std::string> ContainerName(const std::string& root, int pid);

// The empty text, the usual local host names and this host's own name (trimmed, lower case).
bool IsLocalHostName(std::string_view lowered);

}  // namespace qv::tcp
