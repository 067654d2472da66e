#include "sim/memory_folder.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "sim/bus.h"

namespace velto::sim {
namespace detail {
namespace {

// Never shrinks: a folder kept in memory stays there for the process's life,
// so a pointer to one stays good without a lock.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<MemoryFolder>> folders;
  // Each folder also under the names it was asked for by, compared as they
  // are before any normalising: the common case costs no allocation.
  std::vector<std::pair<std::string, MemoryFolder*>> spellings;
  // Read without the lock on every operation of every folder: a folder on
  // disk pays nothing while no folder is kept in memory.
  std::atomic<bool> any{false};
};

Registry& registry() {
  static Registry* made = new Registry;
  return *made;
}

std::string keyOf(const std::filesystem::path& dir) {
  std::string key = dir.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

Bytes* MemoryFolder::file(std::string_view name) {
  auto found = files.find(name);
  return found == files.end() ? nullptr : &found->second;
}

FileName flashName(std::size_t keyboard) {
  FileName name{};
  std::snprintf(name.text, sizeof name.text, "keyboard-%zu.flash", keyboard);
  return name;
}

FileName keymapName(std::size_t keyboard) {
  FileName name{};
  std::snprintf(name.text, sizeof name.text, "keyboard-%zu.keymap", keyboard);
  return name;
}

MemoryFolder* memoryFolder(const std::filesystem::path& dir) {
  Registry& r = registry();
  if (!r.any.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(r.mutex);
  for (const auto& [spelling, folder] : r.spellings)
    if (spelling == dir.native()) return folder;
  auto found = r.folders.find(keyOf(dir));
  if (found == r.folders.end()) return nullptr;
  r.spellings.emplace_back(dir.native(), found->second.get());
  return found->second.get();
}

MemoryFolder* memoryFolderOf(const std::filesystem::path& file, std::string& name) {
  MemoryFolder* folder = memoryFolder(file.parent_path());
  if (folder) name = file.filename().string();
  return folder;
}

}  // namespace detail

void keepInMemory(const std::filesystem::path& dir) {
  detail::Registry& r = detail::registry();
  std::lock_guard lock(r.mutex);
  auto& folder = r.folders[detail::keyOf(dir)];
  if (!folder) folder = std::make_unique<detail::MemoryFolder>();
  r.spellings.emplace_back(dir.native(), folder.get());
  r.any.store(true, std::memory_order_release);
}

}  // namespace velto::sim
