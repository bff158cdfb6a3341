#pragma once
// Symbolizer: names for the code addresses of this process, so that a profile reads without the
// binaries that produced it.
//
// The loaded objects come from the dynamic loader's list; their function symbols from the objects'
// files (the full symbol table when the file has one, else the dynamic one), demangled. Line numbers
// are not resolved.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv::runtime::prof {

// One executable segment of a loaded object.
struct Module {
  std::uintptr_t start = 0;  // [start, limit) in this process
  std::uintptr_t limit = 0;
  std::uint64_t file_offset = 0;
  std::string path;      // the file; the executable by its full path
  std::string build_id;  // lower-case hexadecimal GNU build id, or empty
};

// The function holding an address.
struct Symbol {
  std::string name;         // demangled, or "<object>+0x<offset>" when the address has no symbol
  std::string system_name;  // as in the symbol table (mangled); empty when unknown
  std::string object;       // the base name of the object's file; empty when no object holds it
};

// Not thread-safe: one user at a time (the profiler holds it under its own lock). Objects loaded later
// are found on the first lookup that misses every known module.
class Symbolizer {
 public:
  Symbolizer();
  ~Symbolizer();
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  const std::vector<Module>& Modules() const { return modules_; }
  Symbol Lookup(std::uintptr_t addr);

 private:
  struct Object;

  void scan();
  const Module* moduleOf(std::uintptr_t addr) const;

  std::vector<Module> modules_;
  std::map<std::string, std::unique_ptr<Object>> objects_;  // by file path
  std::map<std::string, std::uintptr_t> bias_;              // load bias by file path
  std::map<std::uintptr_t, Symbol> cache_;                  // by address
};

}  // namespace qv::runtime::prof
