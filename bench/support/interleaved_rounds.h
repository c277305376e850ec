// A figure and its yardstick measured in alternating short rounds: A B, B A,
// A B, ... on the same CPUs, so that neither a slow virtual CPU nor a
// change of the machine's load lands on one of them only. The ratio is
// taken round by round and reported as the median of those ratios with its
// 10th to 90th percentile and the load beside it. Every benchmark that sets
// a figure against a yardstick measures through this.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace benchsupport {

// One of the things measured: round runs a short round and returns its
// figure (a time per item, or a rate).
struct Contender {
    std::string name;
    std::function<double()> round;
};

struct RoundsOptions {
    // Rounds of each contender after a warm-up round of each; fewer than 20
    // are raised to 20.
    int pairs = 20;
    // Every contender of one round runs on the same CPUs, this many (the
    // next ones from round to round); 0 leaves them unpinned.
    int cpusPerRound = 1;
    // The processes pinned with this one (their descendants too), asked
    // before every round so that processes started meanwhile are included.
    std::function<std::vector<pid_t>()> alsoPinned;
};

// Takes arg when it is "--pairs=N" (into options.pairs): whether it was.
bool ReadPairsArgument(const std::string& arg, RoundsOptions& options);

// The options of a benchmark whose only argument is --pairs=N; false, after
// a message on standard error naming program, for any other argument.
bool ReadOnlyPairsArguments(const char* program, int argc, char** argv, RoundsOptions& options);

// The median and the 10th and 90th percentiles of some values.
struct Spread {
    double median = 0;
    double p10 = 0;
    double p90 = 0;
};

Spread SpreadOf(std::vector<double> values);

// What a ratio should be: at most or at least value.
struct Target {
    enum class Direction { kAtMost, kAtLeast };
    Direction direction;
    double value;
    std::string Text() const;
};

class InterleavedRounds {
public:
    // Measures: one warm-up round of each contender, then options.pairs rounds
    // of them all, the order turned and reversed from round to round.
    InterleavedRounds(std::vector<Contender> contenders, const RoundsOptions& options);

    Spread Value(const std::string& name) const;
    // Of figure / yardstick, round by round.
    Spread Ratio(const std::string& figure, const std::string& yardstick) const;
    // The 1-minute load average, read before every round.
    Spread Load() const;
    int Pairs() const { return pairs_; }
    // How the rounds ran: "1 CPU per round" or "unpinned".
    std::string PinningText() const;

    // The figure's line: its median value, the yardstick's, the median ratio
    // with its 10th-90th percentile, the target and the load; then a note
    // when that spread is wider than a tenth of the target. unit follows the
    // values ("ms", "/s").
    void PrintRatio(const std::string& what, const std::string& figure,
                    const std::string& yardstick, const char* unit, const Target& target) const;
    // A value measured beside the figures, on a line of its own.
    void PrintValue(const std::string& what, const std::string& name, const char* unit) const;

private:
    const std::vector<double>& Rounds(const std::string& name) const;

    std::vector<std::string> names_;
    std::vector<std::vector<double>> rounds_;  // per contender, per round
    std::vector<double> load_;
    int pairs_ = 0;
    int cpusPerRound_ = 0;
};

// The header above the lines PrintRatio writes.
void PrintRatioHeader();

}  // namespace benchsupport
