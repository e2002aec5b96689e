// The memory the receiving side spends on reading one announced manifest:
// `Manifest::from_json` and then `validate` over the received bytes, for the
// most costly texts of up to 32 MiB a peer can send.
//
//   bench_manifest_memory            # every case
//   bench_manifest_memory CASE...    # only those
//
// Each case runs in a child process of its own. The child builds the text
// (the receive buffer, as the receiving side holds it), resets its peak
// resident size (`/proc/self/clear_refs`), reads the text and prints one
// line: the text's length, the outcome of reading and of validating, the
// peak resident size while reading above the size just before it, the heap
// the read manifest still holds, and the whole peak (buffer included) as a
// multiple of the text's length.

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "files/manifest/manifest.hpp"

namespace {

using kelm::files::manifest::Manifest;

constexpr std::size_t kLimit = kelm::files::manifest::kMaxJsonBytes;
const std::string kDevice = "bm_" + std::string(64, 'a');
const std::string kHead = R"({"transfer_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
                          R"("event_id":"0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d","source_device":")" +
                          kDevice + "\",";

// `open`, then `item` joined by `sep` as often as fits, then `close`, the
// whole at most kLimit bytes.
std::string repeated(const std::string& open, const std::string& item, const std::string& sep,
                     const std::string& close) {
  std::string s;
  s.reserve(kLimit);
  s += open;
  bool first = true;
  while (s.size() + sep.size() + item.size() + close.size() <= kLimit) {
    if (!first) s += sep;
    s += item;
    first = false;
  }
  s += close;
  return s;
}

const std::string kTail = R"(],"entries":[{"relative_path":"a","kind":"file","size":0,"sha256":null}],)"
                          R"("file_count":1,"total_bytes":0})";

// The largest manifest that passes every rule: 100000 entries under one
// folder, names as long as the size limit allows.
std::string largest_valid() {
  constexpr std::size_t kFiles = kelm::files::manifest::kMaxEntries - 1;
  const std::string frame = R"({"relative_path":"d/","kind":"file","size":1,"sha256":null})";
  const std::size_t fixed = kHead.size() + 200;
  std::size_t name = (kLimit - fixed) / kFiles - frame.size() - 1;
  if (name > 250) name = 250;
  std::string s = kHead + R"("top_level":["d"],"entries":[{"relative_path":"d","kind":"directory","size":0,)"
                          R"("sha256":null})";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::string n = std::to_string(i);
    names.push_back(std::string(name - n.size(), 'n') + n);
  }
  std::sort(names.begin(), names.end());
  for (auto& n : names) s += R"(,{"relative_path":"d/)" + n + R"(","kind":"file","size":1,"sha256":null})";
  s += "],\"file_count\":" + std::to_string(kFiles) + ",\"total_bytes\":" + std::to_string(kFiles) + "}";
  return s;
}

struct Case {
  const char* name;
  std::function<std::string()> text;
};

const std::vector<Case> kCases = {
    {"top_level_zeros", [] { return repeated(kHead + "\"top_level\":[", "0", ",", kTail); }},
    {"top_level_tiny_names", [] { return repeated(kHead + "\"top_level\":[", "\"a\"", ",", kTail); }},
    {"top_level_empty_arrays", [] { return repeated(kHead + "\"top_level\":[", "[]", ",", kTail); }},
    {"deep_arrays",
     [] { return repeated(kHead + "\"top_level\":[", std::string(100, '[') + std::string(100, ']'), ",", kTail); }},
    {"tiny_entries_array_form",
     [] {
       return repeated(kHead + R"("top_level":["a"],"entries":[)", R"(["a","file",0,null])", ",",
                       R"(],"file_count":0,"total_bytes":0})");
     }},
    {"empty_entry_objects",
     [] {
       return repeated(kHead + R"("top_level":["a"],"entries":[)", "{}", ",", R"(],"file_count":0,"total_bytes":0})");
     }},
    {"unknown_keys",
     [] {
       std::string s = "{\"x0\":0";
       for (int i = 1; s.size() + 16 < kLimit; ++i) s += ",\"x" + std::to_string(i) + "\":0";
       return s + "}";
     }},
    {"one_long_string",
     [] {
       const std::string open = kHead + R"("top_level":["a"],"entries":[{"relative_path":")";
       const std::string close = R"(","kind":"file","size":0,"sha256":null}],"file_count":1,"total_bytes":0})";
       return open + std::string(kLimit - open.size() - close.size(), 'a') + close;
     }},
    {"long_names",
     [] { return repeated(kHead + "\"top_level\":[", "\"" + std::string(30000, 'a') + "\"", ",", kTail); }},
    {"white_space",
     [] {
       const std::string open = kHead + "\"top_level\":";
       const std::string close = "[\"a\"" + kTail;
       return open + std::string(kLimit - open.size() - close.size(), ' ') + close;
     }},
    {"long_number",
     [] {
       const std::string open = kHead + R"("top_level":["a"],"entries":[],"file_count":)";
       const std::string close = ",\"total_bytes\":0}";
       return open + std::string(kLimit - open.size() - close.size(), '1') + close;
     }},
    {"largest_valid", largest_valid},
};

// One line of /proc/self/status, in KiB.
long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
  std::fclose(f);
  return v;
}

bool reset_peak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

std::size_t heap_bytes() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

int run_case(const Case& c) {
  const std::string text = c.text();
  malloc_trim(0);  // what building the text left free is not the reader's to reuse
  const std::size_t heap_before = heap_bytes();
  if (!reset_peak()) {
    std::fprintf(stderr, "cannot reset the peak resident size\n");
    return 1;
  }
  const long rss_before = status_kib("VmRSS");
  auto read = Manifest::from_json(text);
  const long hwm_read = status_kib("VmHWM");
  const std::size_t held = heap_bytes() - heap_before;
  const char* valid = "-";
  if (read.ok()) valid = read->validate(kDevice).ok() ? "ok" : "8";
  const long hwm_all = status_kib("VmHWM");
  const double mib = 1024.0;
  std::printf(
      "%-24s text=%.1fMiB read=%s validate=%s read_peak_over_text=%.1fMiB held=%.1fMiB "
      "with_validate_over_text=%.1fMiB peak_per_length=%.2f\n",
      c.name, double(text.size()) / 1048576.0, read.ok() ? "ok" : "8", valid, double(hwm_read - rss_before) / mib,
      double(held) / 1048576.0, double(hwm_all - rss_before) / mib, double(hwm_all) * 1024.0 / double(text.size()));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const Case*> chosen;
  for (const auto& c : kCases) {
    bool wanted = argc == 1;
    for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], c.name) == 0;
    if (wanted) chosen.push_back(&c);
  }
  int status = 0;
  for (const Case* c : chosen) {
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) _exit(run_case(*c));
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
      std::printf("%-24s failed (status %d)\n", c->name, ws);
      status = 1;
    }
  }
  return status;
}
