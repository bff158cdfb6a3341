#pragma once
// The socket link between sibling agents on one host.
//
// One side listens on a unix socket path (the passive role), the other dials it (the active role).
// The link runs a fixed set of communication functions over each connection, one task each. When a
// function reports the connection broken, the link closes it, waits for every function to return,
// connects again and starts them all anew; it goes on until asked to stop, until a function says
// the whole link is done, or until every function has finished for good. Both roles retry every
// 250 ms without end and report their state through a check-in component. The active role also waits
// after a connection that ended within a minute: 250 ms, doubled after each such one up to 30 s, and
// back to none after a minute of good connection (logged at most once a minute).
//
// The passive role serves one peer at a time: a new connection replaces the current one, whose
// functions then fail and end.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/checkin_state.h"
#include "base/clock.h"
#include "base/signal.h"
#include "link/conn.h"

namespace qv::link {

// What a communication function reports when it returns.
enum class CommFuncExitcode : std::uint8_t {
  CommRestart = 0,  // the connection is unusable: close it and start every function on a new one
  CommDone = 1,     // this function has finished for good; the others go on
  CommExit = 2,     // stop the whole link
};

// A communication function: it uses the connection until it fails or `restart` is closed (the sign
// that it must stop), and returns what the link should do next.
using CommFunc = std::function<CommFuncExitcode(const std::shared_ptr<Conn>& conn,
                                                const std::shared_ptr<Signal>& restart)>;

// Registers a check-in component under `name` and returns its handle, in the state "Started".
using StartCheckin = std::function<std::shared_ptr<State>(const std::string& name)>;

// Runs the link's main routine in the background (the caller's task guard, for instance).
using Runner = std::function<void(std::function<void()> routine)>;

// What the link needs from the rest of the agent.
struct LinkEnv {
  StartCheckin startCheckin;  // the check-in registry; absent: no check-ins are made
  Clock* clock = nullptr;     // for the pause between attempts; default: real time
  // Ends the process on a passive set-up failure with the text as a FATAL line (the default, status
  // 1). Should it return (tests), the link stops at once.
  std::function<void(const std::string& text)> fatal;
};

// The two ends of a running link.
struct LinkExit {
  std::shared_ptr<Chan<bool>> request;  // close it, or send on it, to stop the link (capacity 1)
  std::shared_ptr<Signal> done;         // closed once the link's routine and every function have returned
};

// Starts a link on `path` in the active (dialing) or passive (listening) role, running `funcs` over
// each connection. `checkinName` names the link's check-in component (empty: none). The runner gets
// the main routine once; without one the routine is started as a task of its own. With no function
// nothing is started and `done` is already closed.
//
// In the passive role the socket path's directory must be a proper directory (not "." or the root):
// the link stops the process with "invalid socket path" otherwise. A socket left at the path is
// replaced; anything else there (a file, a link) is refused in the same way. A missing directory is
// created with its parents (permission bits 0755; failing: "error creating run dir:"), and the
// socket file is created with permission bits 0700 and removed when the link stops. A listening
// failure stops the process too.
LinkExit ConnectAgents(const std::string& path, const std::string& checkinName, bool active, Runner runner,
                       std::vector<CommFunc> funcs, LinkEnv env = {});

}  // namespace qv::link
