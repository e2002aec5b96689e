// What reading a manifest costs in memory, counted by the allocator: a peer
// may announce up to 32 MiB, and reading must not cost many times that.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "files/manifest/manifest.hpp"

namespace {

// Live heap bytes of the whole program, and the highest mark since the last
// reset, kept by the replaced global allocation functions below.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  const std::size_t live = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (!p) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

// Every form that plain (not over-aligned) allocations take, so that each
// is freed by the function it was allocated with.
void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace {

using kelm::files::manifest::Manifest;

constexpr std::size_t kSize = 2 * 1048576;
const std::string kHead =
    R"({"transfer_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","event_id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d",)"
    R"("source_device":"bm_aaaa",)";
const std::string kTail =
    R"(],"entries":[{"relative_path":"a","kind":"file","size":0,"sha256":null}],"file_count":1,"total_bytes":0})";

// `open`, then `item` joined by commas up to about kSize bytes, then `close`.
std::string repeated(const std::string& open, const std::string& item, const std::string& close) {
  std::string s = open + item;
  while (s.size() + item.size() + close.size() < kSize) s += "," + item;
  return s + close;
}

TEST(ManifestJsonMemory, ReadingCostsLittleBeyondTheText) {
  struct Case {
    const char* name;
    std::function<std::string()> text;
    bool reads;
    // What the reader may keep of a list before the list's limit refuses
    // it: the limit's worth of elements, and a vector's growth.
    std::size_t list = 0;
  };
  constexpr std::size_t kNames = 2 * kelm::files::manifest::kMaxPaths * sizeof(std::string);
  constexpr std::size_t kEntries = 2 * kelm::files::manifest::kMaxEntries * sizeof(kelm::files::manifest::Entry);
  const std::vector<Case> cases = {
      {"top level of zeros", [] { return repeated(kHead + "\"top_level\":[", "0", kTail); }, false},
      {"top level of one-letter names", [] { return repeated(kHead + "\"top_level\":[", "\"a\"", kTail); }, false,
       kNames},
      {"top level of empty lists", [] { return repeated(kHead + "\"top_level\":[", "[]", kTail); }, false},
      {"nested lists",
       [] { return repeated(kHead + "\"top_level\":[", std::string(100, '[') + std::string(100, ']'), kTail); }, false},
      {"entries of empty records",
       [] {
         return repeated(kHead + R"("top_level":["a"],"entries":[)", "{}", R"(],"file_count":0,"total_bytes":0})");
       },
       false},
      {"tiny entries",
       [] {
         return repeated(kHead + R"("top_level":["a"],"entries":[)", R"(["a","file",0,null])",
                         R"(],"file_count":0,"total_bytes":0})");
       },
       false, kEntries},
      {"unknown keys",
       [] {
         std::string s = "{\"x0\":0";
         for (int i = 1; s.size() < kSize; ++i) s += ",\"x" + std::to_string(i) + "\":0";
         return s + "}";
       },
       false},
      {"one long path",
       [] {
         return kHead + R"("top_level":["a"],"entries":[{"relative_path":")" + std::string(kSize, 'a') +
                R"(","kind":"file","size":0}],"file_count":1,"total_bytes":0})";
       },
       false},
      {"long number",
       [] {
         return kHead + R"("top_level":["a"],"entries":[],"file_count":)" + std::string(kSize, '1') +
                ",\"total_bytes\":0}";
       },
       false},
      {"white space", [] { return kHead + "\"top_level\":" + std::string(kSize, ' ') + "[\"a\"" + kTail; }, true},
      {"names as long as a path",
       [] { return repeated(kHead + "\"top_level\":[", "\"" + std::string(30000, 'a') + "\"", kTail); }, true},
      {"many entries",
       [] {
         std::string s = kHead + R"("top_level":["d"],"entries":[{"relative_path":"d","kind":"directory","size":0})";
         for (int i = 0; s.size() < kSize; ++i)
           s += R"(,{"relative_path":"d/file )" + std::to_string(i) + R"(","kind":"file","size":1,"sha256":null})";
         return s + R"(],"file_count":0,"total_bytes":0})";
       },
       true},
  };
  for (const auto& c : cases) {
    const std::string text = c.text();
    const std::size_t before = g_live.load();
    g_peak = before;
    {
      auto read = Manifest::from_json(text);
      const std::size_t peak = g_peak.load() - before;
      const std::size_t held = g_live.load() - before;
      EXPECT_EQ(read.ok(), c.reads) << c.name;
      // The text itself is the caller's; what reading adds stays within its
      // length again, beside what the manifest keeps.
      EXPECT_LE(peak, text.size() + held + c.list) << c.name << ": peak " << peak << ", held " << held;
    }
  }
}

}  // namespace
