/*
 * Maps code addresses to names for profiles. On construction and whenever an address falls outside
 * every known module, dl_iterate_phdr lists each loaded object's executable segments and its load
 * bias. A lookup finds the module, loads that object's function symbols once (from a build-id
 * debug file first, otherwise from the object), subtracts the bias, and binary-searches the sorted
 * symbols. Results are cached by address; an address outside every symbol is named by object and
 * file offset, and one outside every module by its hex value.
 */
#include "runtime/symbolizer.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/readlink.h"

namespace qv::runtime::prof {

// The function symbols of one object file, kept mapped so that names are views into it.
struct Symbolizer::Object {
  // Names point into the mapped file, so they are valid only while this Object keeps it mapped.
  struct Sym {
    std::uintptr_t addr;  // as in the file; add the load bias
    std::uint64_t size;
    const char* name;
  };

  ~Object() {
    if (map != nullptr) munmap(map, len);
  }

  // Loads the symbols of `path` in place of any loaded before; an unreadable or foreign file gives
  // none.
  void Load(const std::string& path) {
    // The previous mapping goes first because the old names point into it.
    if (map != nullptr) munmap(map, len);
    map = nullptr;
    syms.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // A file no larger than an ELF header is never mapped.
    if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      len = static_cast<std::size_t>(st.st_size);
      map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map == MAP_FAILED) map = nullptr;
    }
    close(fd);
    if (map != nullptr) parse();
  }

  // The symbol holding `addr` (file address), or nullptr.
  const Sym* Find(std::uintptr_t addr) const {
    // upper_bound gives the first symbol above addr, and the one before it is the candidate.
    // Example: symbols at 0x1000 (size 0x20) and 0x1040; addr 0x1030 steps back to 0x1000, and
    // 0x1030 >= 0x1020 returns nullptr.
    auto it = std::upper_bound(syms.begin(), syms.end(), addr,
                               [](std::uintptr_t a, const Sym& s) { return a < s.addr; });
    if (it == syms.begin()) return nullptr;
    --it;
    // A symbol of size 0 is taken to cover everything up to the next symbol.
    if (it->size != 0 && addr >= it->addr + it->size) return nullptr;
    return &*it;
  }

  void* map = nullptr;
  std::size_t len = 0;
  std::vector<Sym> syms;  // sorted by address

 private:
  const char* at(std::uint64_t off, std::uint64_t n) const {
    // Written as n > len - off so that off + n cannot overflow.
    if (off > len || n > len - off) return nullptr;
    return static_cast<const char*>(map) + off;
  }

  void parse() {
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(at(0, sizeof(Elf64_Ehdr)));
    // Only 64-bit ELF files are read; others give no symbols.
    if (eh == nullptr || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
        eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shentsize != sizeof(Elf64_Shdr)) {
      return;
    }
    const auto* sh =
        reinterpret_cast<const Elf64_Shdr*>(at(eh->e_shoff, std::uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr)));
    if (sh == nullptr) return;
    // The full table when there is one; the dynamic one holds only the exported functions.
    const Elf64_Shdr* table = nullptr;
    // Pass 0 looks for SHT_SYMTAB and pass 1 for SHT_DYNSYM; within a pass the last matching
    // section wins.
    for (int pass = 0; pass < 2 && table == nullptr; ++pass) {
      for (unsigned i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type == (pass == 0 ? SHT_SYMTAB : SHT_DYNSYM)) table = &sh[i];
      }
    }
    if (table == nullptr || table->sh_link >= eh->e_shnum || table->sh_entsize != sizeof(Elf64_Sym)) return;
    const Elf64_Shdr& strs = sh[table->sh_link];
    const char* names = at(strs.sh_offset, strs.sh_size);
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(at(table->sh_offset, table->sh_size));
    // A final NUL in the string table guarantees that any name starting inside it ends inside it.
    if (names == nullptr || symbols == nullptr || strs.sh_size == 0 || names[strs.sh_size - 1] != '\0')
      return;
    const std::size_t n = table->sh_size / sizeof(Elf64_Sym);
    for (std::size_t i = 0; i < n; ++i) {
      const Elf64_Sym& s = symbols[i];
      const int type = ELF64_ST_TYPE(s.st_info);
      // Keeps only defined function symbols with a nonzero address and a name offset inside the
      // table.
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_value == 0 ||
          s.st_name >= strs.sh_size) {
        continue;
      }
      syms.push_back(Sym{static_cast<std::uintptr_t>(s.st_value), s.st_size, names + s.st_name});
    }
    // Find's binary search relies on this order.
    std::sort(syms.begin(), syms.end(), [](const Sym& a, const Sym& b) { return a.addr < b.addr; });
  }
};

namespace {

std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The readable name: demangled, without the " [clone .constprop.0]" marks of the compiler's copies,
// so that all copies of a function add up under one name.
std::string demangle(const char* name) {
  int status = -1;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = status == 0 && out != nullptr ? out : name;
  std::free(out);
  // Strips every trailing clone mark, so "f() [clone .isra.0] [clone .constprop.0]" becomes "f()".
  for (std::size_t at; (at = s.rfind(" [clone ")) != std::string::npos && s.back() == ']';) s.resize(at);
  return s;
}

std::string buildId(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const char* name = p + sizeof(ElfW(Nhdr));
      // Name and descriptor are each padded to 4 bytes: a name size of 4 stays 4, and a descriptor
      // size of 20 stays 20.
      const char* desc = name + ((nh->n_namesz + 3) & ~3u);
      const char* next = desc + ((nh->n_descsz + 3) & ~3u);
      if (next > end) break;
      // The GNU build id note has the 4-byte name "GNU" plus its NUL; the id is returned as
      // lowercase hex.
      if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        std::string id;
        for (unsigned j = 0; j < nh->n_descsz; ++j) {
          char b[3];
          std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(desc[j]));
          id += b;
        }
        return id;
      }
      p = next;
    }
  }
  return {};
}

struct ScanState {
  std::vector<Module>* modules;
  std::map<std::string, std::uintptr_t>* bias;
  std::string exe;
  bool first = true;
};

// The callback returns 0 each time so that dl_iterate_phdr goes on through every object.
int onObject(dl_phdr_info* info, std::size_t, void* arg) {
  auto* st = static_cast<ScanState*>(arg);
  std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  // The executable comes first, without a name.
  if (path.empty() && st->first) path = st->exe;
  st->first = false;
  if (path.empty()) return 0;
  const std::string id = buildId(info);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Only executable loadable segments become modules, since profile addresses are code.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    Module m;
    m.start = info->dlpi_addr + ph.p_vaddr;
    m.limit = m.start + ph.p_memsz;
    m.file_offset = ph.p_offset;
    m.path = path;
    m.build_id = id;
    st->modules->push_back(std::move(m));
  }
  (*st->bias)[path] = info->dlpi_addr;
  return 0;
}

}  // namespace

Symbolizer::Symbolizer() { scan(); }
Symbolizer::~Symbolizer() = default;

void Symbolizer::scan() {
  modules_.clear();
  ScanState st{&modules_, &bias_, host::Readlink("/proc/self/exe").value};
  dl_iterate_phdr(onObject, &st);
}

const Module* Symbolizer::moduleOf(std::uintptr_t addr) const {
  for (const Module& m : modules_) {
    if (addr >= m.start && addr < m.limit) return &m;
  }
  return nullptr;
}

Symbol Symbolizer::Lookup(std::uintptr_t addr) {
  // A cached address costs no module search and no rescan.
  if (auto it = cache_.find(addr); it != cache_.end()) return it->second;
  const Module* m = moduleOf(addr);
  if (m == nullptr) {
    // An address outside every module causes one rescan, which picks up objects loaded since the
    // last scan.
    scan();
    m = moduleOf(addr);
  }
  Symbol sym;
  // With no slash, rfind gives npos, and npos + 1 wraps to 0, keeping the whole path.
  if (m != nullptr) sym.object = m->path.substr(m->path.rfind('/') + 1);
  if (m == nullptr) {
    sym.name = hex(addr);
  } else {
    std::unique_ptr<Object>& obj = objects_[m->path];
    if (!obj) {
      obj = std::make_unique<Object>();
      // Installed debug symbols name what a stripped system library does not export.
      if (!m->build_id.empty() && m->build_id.size() > 2) {
        obj->Load("/usr/lib/debug/.build-id/" + m->build_id.substr(0, 2) + "/" + m->build_id.substr(2) +
                  ".debug");
      }
      // If the debug file is missing or has no function symbols, the object itself is read.
      if (obj->syms.empty()) obj->Load(m->path);
    }
    // Subtracting the load bias turns a run-time address into the address used in the file's
    // symbol table.
    const std::uintptr_t bias = bias_[m->path];
    if (const Object::Sym* s = obj->Find(addr - bias)) {
      sym.system_name = s->name;
      sym.name = demangle(s->name);
    } else {
      // Without a symbol, the name is the object and the file offset, as in "libfoo.so+0x1a2b".
      sym.name = sym.object + "+" + hex(addr - m->start + m->file_offset);
    }
  }
  cache_.emplace(addr, sym);
  return sym;
}

}  // namespace qv::runtime::prof
