#pragma once

// Runs the registered benchmarks with their repetitions interleaved at random (so that a change in the
// machine's load falls on ours and the reference alike), then prints, for each pair, the median real
// time per iteration of ours and of the reference, their ratio and the goal it is held to.
//
//   int main(int argc, char** argv) {
//       return runWithMedianRatios(argc, argv, {{"gzip compress", "BM_Gzip_Compress",
//                                                "BM_Reference_ZlibGzipCompress", 1.05}});
//   }
//
// A benchmark is named by its function, then its arguments ("/10") if any, then "/threads:N" when it
// runs on more than one thread. A goal of 0 only shows the ratio.

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace velnor::bench {

struct RatioGoal {
    std::string label;
    std::string ours;
    std::string reference;
    double atMost; // the goal: ours / reference
};

class MedianRatioReporter final : public benchmark::ConsoleReporter {
public:
    explicit MedianRatioReporter(std::vector<RatioGoal> goals)
        : goals_(std::move(goals)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With --benchmark_report_aggregates_only only the aggregates arrive; their median stands in
            // for the repetitions.
            const bool repetition = run.run_type == Run::RT_Iteration;
            const bool medianAggregate = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((!repetition && !medianAggregate) || run.error_occurred)
                continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty())
                name += "/" + run.run_name.args;
            if (run.threads > 1)
                name += "/threads:" + std::to_string(run.threads);
            auto& into = repetition ? times_ : aggregateMedians_;
            into[name].push_back(run.GetAdjustedRealTime() * toNanoseconds(run.time_unit));
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-44s %14s %14s %8s %6s\n", "median real time per iteration", "ours ns",
                    "reference ns", "ratio", "goal");
        for (const RatioGoal& goal : goals_) {
            const double ours = median(goal.ours);
            const double reference = median(goal.reference);
            if (ours <= 0 || reference <= 0) {
                std::printf("%-44s (not run)\n", goal.label.c_str());
                continue;
            }
            const double ratio = ours / reference;
            if (goal.atMost <= 0)
                std::printf("%-44s %14.1f %14.1f %8.3f %6s\n", goal.label.c_str(), ours, reference, ratio,
                            "-");
            else
                std::printf("%-44s %14.1f %14.1f %8.3f %6.2f %s\n", goal.label.c_str(), ours, reference,
                            ratio, goal.atMost, ratio <= goal.atMost ? "met" : "MISSED");
        }
    }

private:
    static double toNanoseconds(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        case benchmark::kNanosecond:
            return 1;
        }
        return 1;
    }

    double median(const std::string& name) const {
        auto found = times_.find(name);
        if (found == times_.end() || found->second.empty()) {
            found = aggregateMedians_.find(name);
            if (found == aggregateMedians_.end() || found->second.empty())
                return 0;
        }
        std::vector<double> values = found->second;
        std::sort(values.begin(), values.end());
        const std::size_t middle = values.size() / 2;
        return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }

    std::vector<RatioGoal> goals_;
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, std::vector<double>> aggregateMedians_;
};

inline int runWithMedianRatios(int argc, char** argv, std::vector<RatioGoal> goals) {
    // Interleaving is the default here; a command line may still turn it off.
    std::vector<char*> arguments(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;
    MedianRatioReporter reporter(std::move(goals));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace velnor::bench
