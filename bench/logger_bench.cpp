/*
 * Times logging at four depths: formatting one line alone, a full entry into a discarding writer,
 * a Debug entry meant to be dropped, and entries written through the rotating writer. FormatLine
 * gets fields built once before its loop, while the other loops build theirs on each pass, so that
 * cost is part of their figures.
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/utils/logger.h"
#include "internal/utils/rotating_writer.h"
#include "internal/utils/testing/testing.h"

namespace {

using namespace kestrune::utils;

Fields fiveFields() {
  return {{"package", "openssl"},
          {"version", "3.0.15-1~deb12u1"},
          {"count", 1342},
          {"duration", 0.734125},
          {"error", "exit status 100: E: Could not get lock /var/lib/dpkg/lock"}};
}

void BM_FormatLineFiveFields(benchmark::State& state) {
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so 125, 2, 4 is 4 March 2025.
  local.tm_year = 125;
  local.tm_mon = 2;
  local.tm_mday = 4;
  const Fields fields = fiveFields();
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatLine(local, Level::Warn, "Failed to get installed packages", fields));
  }
}
BENCHMARK(BM_FormatLineFiveFields);

// The whole entry path: level check, clock, local time, formatting, a writer that drops it.
void BM_LogToDiscardWriter(benchmark::State& state) {
  Logger logger;
  logger.SetOutput(std::make_shared<DiscardWriter>());
  for (auto _ : state) logger.Warn("Failed to get installed packages", fiveFields());
}
BENCHMARK(BM_LogToDiscardWriter);

void BM_LogBelowLevel(benchmark::State& state) {
  Logger logger;
  logger.SetOutput(std::make_shared<DiscardWriter>());
  // No level is set here, so the drop relies on the logger's default. The field list is built
  // before the call either way.
  for (auto _ : state) logger.Debug("Package line", {{"line", "Inst openssl [3.0.14] (3.0.15 Debian:12.8/stable)"}});
}
BENCHMARK(BM_LogBelowLevel);

// Entries into a real file, including the rotations and compressions every 10 MiB brings.
void BM_LogToRotatingFile(benchmark::State& state) {
  // Declared before the logger, so the directory is destroyed after it.
  const TempDir dir;
  Logger logger;
  RotatingWriterOptions options;
  options.Path = dir.File("/kestrune-agent.log");
  logger.SetOutput(std::make_shared<RotatingWriter>(options));
  for (auto _ : state) logger.Warn("Failed to get installed packages", fiveFields());
}
BENCHMARK(BM_LogToRotatingFile);

}  // namespace

BENCHMARK_MAIN();
