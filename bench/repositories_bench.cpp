// The repository collection over a host with many APT source files.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/repositories/repositories.h"
#include "internal/utils/logger.h"
#include "internal/utils/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;

// Times the APT repository collection at two levels: a full GetRepositories call over a temporary
// root, and the two text parsers on one 20-entry string each. The same generators supply both
// levels, so the parsers alone see text of the kind the tree holds. Files and strings are made
// before the timed loops, and log output is discarded, so neither adds to the figures. The
// enumerator order matters because the benchmark arguments 0, 1 and 2 are cast straight to this
// type.
enum class Format { OneLine, Deb822, Mixed };

std::string listFile(int file) {
  std::string text = "# generated source list\n";
  for (int i = 0; i < 20; ++i) {
    text += "deb [arch=amd64 signed-by=/usr/share/keyrings/k" + std::to_string(file) + ".gpg] https://mirror" +
            std::to_string(i) + ".example.org/debian bookworm-" + std::to_string(file) + " main contrib\n";
  }
  return text;
}

std::string sourcesFile(int file) {
  std::string text;
  for (int i = 0; i < 20; ++i) {
    // The blank line at the end closes the stanza; without it the 20 entries would run together
    // into one.
    text += "Types: deb\nURIs: https://mirror" + std::to_string(i) + ".example.org/debian\nSuites: bookworm-" +
            std::to_string(file) + "\nComponents: main contrib\nSigned-By: /usr/share/keyrings/k.gpg\n\n";
  }
  return text;
}

// 200 files of 20 entries under a temporary root, removed when the benchmark ends.
class Tree {
 public:
  explicit Tree(Format format) {
    root_.Write("/etc/apt/sources.list", "deb http://deb.debian.org/debian bookworm main\n");
    for (int file = 0; file < 200; ++file) {
      char name[32];
      std::snprintf(name, sizeof name, "source-%03d", file);
      // In the mixed case even numbers are one-line and odd ones Deb822, so each format gets 100
      // of the 200 files.
      const bool oneLine = format == Format::OneLine || (format == Format::Mixed && file % 2 == 0);
      const std::string path = "/etc/apt/sources.list.d/" + std::string(name);
      if (oneLine) {
        root_.Write(path + ".list", listFile(file));
      } else {
        root_.Write(path + ".sources", sourcesFile(file));
      }
    }
  }
  std::string Root() const { return root_.Root(); }

 private:
  utils::TempDir root_;
};

void BM_CollectAPT(benchmark::State& state) {
  const Tree tree(static_cast<Format>(state.range(0)));
  utils::FakeRunner runner;
  runner.AddProgram("apt-get");
  // The host is pointed at the temporary root and the fake runner, so the sources of the real
  // machine are not what is measured.
  const utils::Host host(tree.Root(), runner);
  // The production default: info level, so the per-file debug lines are filtered.
  utils::Logger logger;
  logger.SetLevel(utils::Level::Info);
  logger.SetOutput(std::make_shared<utils::DiscardWriter>());

  std::size_t records = 0;
  for (auto _ : state) {
    // The manager is built anew in each iteration, so its construction is part of the measured
    // time.
    auto manager = repositories::New(logger, host);
    auto result = manager.GetRepositories();
    // A failed result or a null list counts as 0, so a zero counter exposes a run that collected
    // nothing. The count of the last iteration is the one reported.
    records = result.Ok() && result.Value() ? result.Value()->size() : 0;
    benchmark::DoNotOptimize(result);
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_CollectAPT)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"format"})->Unit(benchmark::kMillisecond);

void BM_ParseSourcesList(benchmark::State& state) {
  const std::string text = listFile(1);
  utils::Logger logger;
  logger.SetLevel(utils::Level::Info);
  logger.SetOutput(std::make_shared<utils::DiscardWriter>());
  for (auto _ : state) benchmark::DoNotOptimize(repositories::APTManager::parseSourcesList(text, logger));
  // The factor must equal the loop count in listFile, so that the rate reads as entries per
  // second.
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_ParseSourcesList);

void BM_ParseDEB822Sources(benchmark::State& state) {
  const std::string text = sourcesFile(1);
  utils::Logger logger;
  logger.SetLevel(utils::Level::Info);
  logger.SetOutput(std::make_shared<utils::DiscardWriter>());
  for (auto _ : state) benchmark::DoNotOptimize(repositories::APTManager::parseDEB822Sources(text, logger));
  state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_ParseDEB822Sources);

}  // namespace

BENCHMARK_MAIN();
