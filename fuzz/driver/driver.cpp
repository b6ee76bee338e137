// A small coverage-guided mutation fuzzer for targets written against the
// libFuzzer entry point (LLVMFuzzerTestOneInput).
//
// The project needs C++23 library features that the available clang cannot
// compile, so the targets are built with GCC, AddressSanitizer, UBSan and
// -fsanitize-coverage=trace-pc. This driver supplies the coverage callback,
// keeps every input that reaches a new edge, and mutates the corpus. Its
// command line follows libFuzzer's so that the targets stay usable with it:
//
//   TARGET [-max_total_time=S] [-runs=N] [-seed=N] [-max_len=N] [-timeout=S]
//          [-dict=FILE] [-artifact_prefix=P] DIR_OR_FILE...
//
// With only files given, each is run once (reproducing a finding). With
// directories, all their files seed the corpus and new inputs are written to
// the first directory. A crash (sanitizer report, failed property check, or
// an input running longer than the timeout) leaves the input in
// P + "crash-<hash>" and ends the process with a non-zero status.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

constexpr std::size_t kMapSize = 1 << 16;
std::uint8_t g_map[kMapSize];
thread_local std::uintptr_t g_prev = 0;

// The input being run, for the crash handlers (which may only use
// async-signal-safe calls).
const std::uint8_t* g_current = nullptr;
std::size_t g_current_size = 0;
char g_crash_path[4096] = "crash-input";

}  // namespace

// Called at every basic block of instrumented code: counts the edge from the
// previous block (AFL style), so that inputs taking new paths are kept.
extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t cur = (pc ^ (pc >> 16)) & (kMapSize - 1);
  std::uint8_t& cell = g_map[cur ^ g_prev];
  if (cell != 255) ++cell;
  g_prev = cur >> 1;
}

namespace {

void write_current_input() {
  int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (g_current != nullptr && done < g_current_size) {
    ssize_t n = ::write(fd, g_current + done, g_current_size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const char note[] = "\n== input written to ";
  (void)!::write(2, note, sizeof note - 1);
  (void)!::write(2, g_crash_path, std::strlen(g_crash_path));
  (void)!::write(2, "\n", 1);
}

void on_death() { write_current_input(); }

void on_signal(int sig) {
  if (sig == SIGALRM) {
    const char msg[] = "== timeout: the input ran longer than the limit\n";
    (void)!::write(2, msg, sizeof msg - 1);
  }
  write_current_input();
  ::signal(sig, SIG_DFL);
  ::raise(sig == SIGALRM ? SIGABRT : sig);
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& data) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : data) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> list_files(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string path = dir + "/" + e->d_name;
      struct stat st {};
      if (e->d_name[0] != '.' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
    }
    ::closedir(d);
  }
  return out;
}

// Dictionary lines in libFuzzer's form: optional name=, then "text" with
// \\, \" and \xHH escapes. Other lines are ignored.
std::vector<std::vector<std::uint8_t>> read_dictionary(const std::string& path) {
  std::vector<std::vector<std::uint8_t>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto open = line.find('"');
    auto close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    std::vector<std::uint8_t> token;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        if (line[i + 1] == 'x' && i + 3 < close) {
          token.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
          i += 3;
        } else {
          token.push_back(static_cast<std::uint8_t>(line[++i]));
        }
      } else {
        token.push_back(static_cast<std::uint8_t>(line[i]));
      }
    }
    if (!token.empty()) out.push_back(std::move(token));
  }
  return out;
}

struct Fuzzer {
  std::mt19937_64 rng;
  std::vector<std::vector<std::uint8_t>> corpus;
  std::vector<std::vector<std::uint8_t>> dictionary;
  std::set<std::uint64_t> known;
  std::uint8_t seen[kMapSize] = {};  // highest hit-count bucket seen per edge
  std::size_t max_len = 4096;
  std::string out_dir;
  unsigned timeout = 10;

  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); }

  static std::uint8_t bucket(std::uint8_t count) {
    if (count == 0) return 0;
    if (count < 4) return count;
    if (count < 8) return 4;
    if (count < 16) return 5;
    if (count < 32) return 6;
    if (count < 128) return 7;
    return 8;
  }

  // Runs one input; true when it reached an edge (or hit-count bucket) not seen before.
  bool run(const std::vector<std::uint8_t>& input) {
    std::memset(g_map, 0, sizeof g_map);
    g_prev = 0;
    g_current = input.data();
    g_current_size = input.size();
    ::alarm(timeout);
    LLVMFuzzerTestOneInput(input.empty() ? reinterpret_cast<const std::uint8_t*>("") : input.data(), input.size());
    ::alarm(0);
    bool fresh = false;
    for (std::size_t i = 0; i < kMapSize; ++i) {
      if (g_map[i] == 0) continue;
      std::uint8_t b = bucket(g_map[i]);
      if (b > seen[i]) {
        seen[i] = b;
        fresh = true;
      }
    }
    return fresh;
  }

  void keep(std::vector<std::uint8_t> input) {
    std::uint64_t h = fnv1a(input);
    if (!known.insert(h).second) return;
    if (!out_dir.empty()) {
      std::ofstream(out_dir + "/" + hex(h), std::ios::binary)
          .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    corpus.push_back(std::move(input));
  }

  void mutate_once(std::vector<std::uint8_t>& d) {
    static const std::uint8_t interesting[] = {0,   1,   0x7f, 0x80, 0xff, '%',  '&', '=', '?', '#', '/', ':', '<',
                                               '>', '"', '\\', ' ',  '\n', '\r', ';', '+', '{', '}', '[', ']'};
    switch (below(dictionary.empty() ? 9 : 11)) {
      case 0:  // flip a bit
        if (!d.empty()) d[below(d.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // set a random byte
        if (!d.empty()) d[below(d.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2:  // set an interesting byte
        if (!d.empty()) d[below(d.size())] = interesting[below(sizeof interesting)];
        break;
      case 3: {  // insert random bytes
        std::size_t at = below(d.size() + 1), n = 1 + below(4);
        for (std::size_t i = 0; i < n; ++i)
          d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
        break;
      }
      case 4: {  // erase a range
        if (d.empty()) break;
        std::size_t at = below(d.size()), n = 1 + below(std::min<std::size_t>(d.size() - at, 16));
        d.erase(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 5: {  // duplicate a range
        if (d.empty()) break;
        std::size_t at = below(d.size()), n = 1 + below(std::min<std::size_t>(d.size() - at, 32));
        std::vector<std::uint8_t> piece(d.begin() + static_cast<std::ptrdiff_t>(at),
                                        d.begin() + static_cast<std::ptrdiff_t>(at + n));
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(below(d.size() + 1)), piece.begin(), piece.end());
        break;
      }
      case 6: {  // splice in a piece of another corpus entry
        const auto& other = corpus[below(corpus.size())];
        if (other.empty()) break;
        std::size_t at = below(other.size()), n = 1 + below(other.size() - at);
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(below(d.size() + 1)),
                 other.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 7:  // insert an interesting byte
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(below(d.size() + 1)), interesting[below(sizeof interesting)]);
        break;
      case 8: {  // arithmetic on a byte
        if (!d.empty()) d[below(d.size())] += static_cast<std::uint8_t>(below(35) - 17);
        break;
      }
      case 9: {  // insert a dictionary token
        const auto& t = dictionary[below(dictionary.size())];
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(below(d.size() + 1)), t.begin(), t.end());
        break;
      }
      default: {  // overwrite with a dictionary token
        const auto& t = dictionary[below(dictionary.size())];
        if (d.size() < t.size()) break;
        std::copy(t.begin(), t.end(), d.begin() + static_cast<std::ptrdiff_t>(below(d.size() - t.size() + 1)));
        break;
      }
    }
    if (d.size() > max_len) d.resize(max_len);
  }
};

bool flag(const std::string& arg, const char* name, std::string& value) {
  std::string prefix = std::string("-") + name + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double max_total_time = 0;
  long long runs = -1;
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string artifact_prefix, dict;
  Fuzzer f;
  std::vector<std::string> dirs, files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], v;
    if (flag(a, "max_total_time", v)) max_total_time = std::stod(v);
    else if (flag(a, "runs", v)) runs = std::stoll(v);
    else if (flag(a, "seed", v)) seed = std::stoull(v);
    else if (flag(a, "max_len", v)) f.max_len = std::stoul(v);
    else if (flag(a, "timeout", v)) f.timeout = static_cast<unsigned>(std::stoul(v));
    else if (flag(a, "dict", v)) dict = v;
    else if (flag(a, "artifact_prefix", v)) artifact_prefix = v;
    else if (!a.empty() && a[0] == '-') std::fprintf(stderr, "ignoring unknown flag %s\n", a.c_str());
    else if (is_directory(a)) dirs.push_back(a);
    else files.push_back(a);
  }

  __sanitizer_set_death_callback(on_death);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) ::signal(sig, on_signal);

  if (dirs.empty()) {
    // Reproduce: run each file once.
    for (const auto& path : files) {
      std::snprintf(g_crash_path, sizeof g_crash_path, "%s", (artifact_prefix + "crash-repro").c_str());
      auto input = read_file(path);
      std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), input.size());
      f.run(input);
    }
    std::fprintf(stderr, "done: %zu inputs ran without a finding\n", files.size());
    return 0;
  }

  f.rng.seed(seed);
  f.out_dir = dirs.front();
  if (!dict.empty()) f.dictionary = read_dictionary(dict);
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& d : dirs)
    for (const auto& path : list_files(d)) seeds.push_back(read_file(path));
  for (const auto& path : files) seeds.push_back(read_file(path));
  if (seeds.empty()) seeds.emplace_back();
  for (auto& s : seeds) {
    if (s.size() > f.max_len) s.resize(f.max_len);
    std::snprintf(g_crash_path, sizeof g_crash_path, "%s", (artifact_prefix + "crash-" + hex(fnv1a(s))).c_str());
    if (f.run(s) || f.corpus.empty()) f.keep(s);
  }
  std::fprintf(stderr, "seed %llu: %zu seed inputs, %zu kept\n", static_cast<unsigned long long>(seed), seeds.size(),
               f.corpus.size());

  const auto start = std::chrono::steady_clock::now();
  auto last_report = start;
  long long done = 0;
  for (; runs < 0 || done < runs; ++done) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (max_total_time > 0 && elapsed >= max_total_time) break;
    if (runs < 0 && max_total_time <= 0 && done >= 100000) break;
    if (now - last_report > std::chrono::seconds(30)) {
      std::fprintf(stderr, "#%lld corpus %zu, %.0f s\n", done, f.corpus.size(), elapsed);
      last_report = now;
    }
    auto input = f.corpus[f.below(f.corpus.size())];
    for (std::size_t n = 1 + f.below(5); n > 0; --n) f.mutate_once(input);
    std::snprintf(g_crash_path, sizeof g_crash_path, "%s", (artifact_prefix + "crash-" + hex(fnv1a(input))).c_str());
    if (f.run(input)) f.keep(std::move(input));
  }
  std::fprintf(stderr, "done: %lld runs, corpus %zu, no finding\n", done, f.corpus.size());
  return 0;
}
