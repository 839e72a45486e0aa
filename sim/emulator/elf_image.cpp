/*
 * Reads a whole ELF file into memory and keeps from it only a flash array and lookup tables, so
 * that later queries never touch the file. The constructor does all the parsing: it checks the
 * header, copies loadable segments, then walks the section headers for section addresses and
 * symbol tables. Functions and objects go into a list sorted by address for address lookups; every
 * named symbol also goes into a separate list for lookups by name.
 */
#include "elf_image.hpp"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim::emulator {

namespace {

template <typename T>
T at(const std::vector<std::uint8_t>& file, std::size_t offset) {
  if (offset + sizeof(T) > file.size()) throw std::runtime_error("truncated ELF file");
  T v{};
  // Copied out rather than cast in place, since the offset need not be aligned for T.
  std::memcpy(&v, file.data() + offset, sizeof v);
  return v;
}

// Stops at the end of the file if no terminator comes first; an offset past the end gives an empty
// string instead of throwing.
std::string c_string(const std::vector<std::uint8_t>& file, std::size_t offset) {
  std::string s;
  while (offset < file.size() && file[offset] != 0) s += static_cast<char>(file[offset++]);
  return s;
}

}  // namespace

ElfImage::ElfImage(const std::string& path) : flash_(kFlashSize, 0xFF) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read image '" + path + "'");
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  const auto eh = at<Elf32_Ehdr>(file, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
    throw std::runtime_error("'" + path + "' is not a 32-bit little-endian ARM ELF file");

  // What the programmer writes: every loadable segment's file bytes at its load address.
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const auto ph = at<Elf32_Phdr>(file, eh.e_phoff + i * std::size_t{eh.e_phentsize});
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    // The sum is taken in 64 bits, so a large address plus size cannot wrap and pass the check.
    if (ph.p_paddr < kFlashBase || ph.p_paddr + std::uint64_t{ph.p_filesz} > kFlashBase + kFlashSize)
      throw std::runtime_error("'" + path + "' loads bytes outside flash");
    if (ph.p_offset + std::uint64_t{ph.p_filesz} > file.size())
      throw std::runtime_error("truncated ELF file");
    std::copy_n(file.begin() + ph.p_offset, ph.p_filesz, flash_.begin() + (ph.p_paddr - kFlashBase));
  }

  std::vector<Elf32_Shdr> sh;
  for (unsigned i = 0; i < eh.e_shnum; ++i)
    sh.push_back(at<Elf32_Shdr>(file, eh.e_shoff + i * std::size_t{eh.e_shentsize}));
  const std::size_t names = eh.e_shstrndx < sh.size() ? sh[eh.e_shstrndx].sh_offset : 0;
  for (const auto& s : sh) {
    if ((s.sh_flags & SHF_ALLOC) != 0) sections_.emplace_back(c_string(file, names + s.sh_name), s.sh_addr);
    if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size()) continue;
    const std::size_t strings = sh[s.sh_link].sh_offset;
    for (std::size_t off = s.sh_offset; off + sizeof(Elf32_Sym) <= s.sh_offset + s.sh_size;
         off += sizeof(Elf32_Sym)) {
      const auto sym = at<Elf32_Sym>(file, off);
      const std::string name = c_string(file, strings + sym.st_name);
      if (name.empty()) continue;
      // The value is kept raw here, so symbol() returns a Thumb function's address with bit 0 set,
      // while symbols_ below holds it cleared: 0x1235 becomes 0x1234.
      all_symbols_.emplace_back(name, sym.st_value);
      const unsigned type = ELF32_ST_TYPE(sym.st_info);
      if (type == STT_FUNC || type == STT_OBJECT)
        symbols_.push_back(
            {type == STT_FUNC ? sym.st_value & ~1u : sym.st_value, sym.st_size, name, type == STT_FUNC});
    }
  }
  // describe() walks this list backwards and relies on the order.
  std::sort(symbols_.begin(), symbols_.end(),
            [](const Symbol& a, const Symbol& b) { return a.addr < b.addr; });
}

std::optional<std::uint32_t> ElfImage::symbol(const std::string& name) const {
  for (const auto& [n, v] : all_symbols_)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<std::uint32_t> ElfImage::section(const std::string& name) const {
  for (const auto& [n, v] : sections_)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ElfImage::function_at(std::uint32_t addr) const {
  for (const Symbol& s : symbols_)
    if (s.function && addr - s.addr < s.size) return std::pair{s.addr, s.addr + s.size};
  return std::nullopt;
}

std::string ElfImage::describe(std::uint32_t addr) const {
  for (auto it = symbols_.rbegin(); it != symbols_.rend(); ++it) {
    if (it->addr > addr) continue;
    // A symbol of size 0 counts as one byte, so it matches only its exact address. On a miss the
    // walk goes on to lower symbols, one of which may be long enough to reach addr.
    if (addr - it->addr >= std::max<std::uint32_t>(it->size, 1)) continue;
    char off[16];
    std::snprintf(off, sizeof off, "+0x%X", addr - it->addr);
    int status = 0;
    char* plain = it->name.rfind("_Z", 0) == 0
                      ? abi::__cxa_demangle(it->name.c_str(), nullptr, nullptr, &status)
                      : nullptr;
    const std::string name = status == 0 && plain != nullptr ? plain : it->name;
    std::free(plain);  // NOLINT(cppcoreguidelines-no-malloc): __cxa_demangle's buffer is malloc'd
    return name + off;
  }
  return "";
}

}  // namespace sim::emulator
