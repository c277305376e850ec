/*
 * Runs contenders in rounds and turns their figures into medians, percentiles and printed lines.
 * The constructor does all the measuring: for each round it pins the processes if asked to, notes
 * the load, calls the contenders in a changing order and files each figure under its contender's
 * index, whatever its place in that order. The other methods only read what was stored. Entry i of
 * two contenders' lists therefore comes from the same round, which the ratios rely on.
 */
#include "interleaved_rounds.h"

#include "cpu_pinning.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace benchsupport {

namespace {

const int kLeastPairs = 20;

double LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    // Stays 0 when the file cannot be opened; otherwise the first field, the 1-minute average,
    // replaces it.
    double load = 0;
    in >> load;
    return load;
}

// The order of the contenders in round k: turned by k, and reversed every
// other turn, so that each comes first and last, before and after each
// other, as often as the others (A B, B A, B A, A B for two).
std::vector<std::size_t> OrderOfRound(std::size_t count, int k)
{
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = (i + static_cast<std::size_t>(k)) % count;
    }
    // For three contenders, rounds 0 to 2 run 012, 120, 201; from round 3 on, k / count is 1 and
    // the same turns run backwards: 210, 021, 102. The pattern repeats after 2 * count rounds.
    if ((static_cast<std::size_t>(k) / count) % 2 == 1) {
        std::reverse(order.begin(), order.end());
    }
    return order;
}

// The CPUs of round k: the next width of the allowed ones.
std::vector<int> CpusOfRound(const std::vector<int>& allowed, int width, int k)
{
    std::vector<int> cpus;
    const std::size_t n = allowed.size();
    // Capped at n so that no CPU is taken twice in one round.
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(width), n);
    for (std::size_t j = 0; j < count; ++j) {
        // With four allowed CPUs and a width of 3, round 0 takes positions 0, 1, 2 and round 1
        // takes 3, 0, 1. Wrapping breaks the ascending order, which the sort below restores.
        cpus.push_back(allowed[(static_cast<std::size_t>(k) * count + j) % n]);
    }
    std::sort(cpus.begin(), cpus.end());
    return cpus;
}

}  // namespace

bool ReadPairsArgument(const std::string& arg, RoundsOptions& options)
{
    if (arg.rfind("--pairs=", 0) != 0) {
        return false;
    }
    // 8 is the length of "--pairs=". Text that is no number becomes 0 and still counts as taken;
    // the constructor then raises it to kLeastPairs.
    options.pairs = std::atoi(arg.c_str() + 8);
    return true;
}

bool ReadOnlyPairsArguments(const char* program, int argc, char** argv, RoundsOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        if (!ReadPairsArgument(argv[i], options)) {
            std::fprintf(stderr, "%s: unknown argument %s\n", program, argv[i]);
            return false;
        }
    }
    return true;
}

// Takes a copy because it sorts: the caller's values must stay in round order for Ratio. No values
// give a spread of zeros.
Spread SpreadOf(std::vector<double> values)
{
    Spread spread;
    if (values.empty()) {
        return spread;
    }
    std::sort(values.begin(), values.end());
    auto at = [&](double share) {
        // The nearest element, without interpolation: of 20 values, p10 is index 2 (0.1 * 19 + 0.5
        // = 2.4) and p90 is index 17 (17.6). The median of an even count is the mean of the middle
        // two instead.
        return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5)];
    };
    spread.median = values.size() % 2 == 1
                        ? values[values.size() / 2]
                        : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    spread.p10 = at(0.1);
    spread.p90 = at(0.9);
    return spread;
}

std::string Target::Text() const
{
    char text[32];
    std::snprintf(text, sizeof text, "%s %.2f", direction == Direction::kAtMost ? "<=" : ">=",
                  value);
    return text;
}

InterleavedRounds::InterleavedRounds(std::vector<Contender> contenders, const RoundsOptions& options)
    : pairs_(std::max(options.pairs, kLeastPairs)), cpusPerRound_(std::max(options.cpusPerRound, 0))
{
    // Must be read before the first pin, which narrows what this process may use. It is also the
    // set restored at the end.
    const std::vector<int> allowed = AllowedCpus();
    if (allowed.empty()) {
        throw std::runtime_error("cannot read the CPUs this process may use");
    }
    auto pin = [&](const std::vector<int>& cpus) {
        std::vector<pid_t> roots{getpid()};
        if (options.alsoPinned) {
            const std::vector<pid_t> more = options.alsoPinned();
            roots.insert(roots.end(), more.begin(), more.end());
        }
        PinProcessTrees(roots, cpus);
    };
    for (const Contender& contender : contenders) {
        names_.push_back(contender.name);
    }
    rounds_.resize(contenders.size());
    try {
        // Round -1 is the warm-up: neither its figures nor its load are kept, so load_ and each
        // list in rounds_ end up with pairs_ entries. It uses the order of round 0, because a
        // negative k would turn into a huge unsigned number in OrderOfRound; the CPUs are counted
        // from k + 1 for the same reason.
        for (int k = -1; k < pairs_; ++k) {
            if (cpusPerRound_ > 0) {
                pin(CpusOfRound(allowed, cpusPerRound_, k + 1));
            }
            if (k >= 0) {
                load_.push_back(LoadAverage());
            }
            for (const std::size_t i : OrderOfRound(contenders.size(), std::max(k, 0))) {
                const double value = contenders[i].round();
                if (k >= 0) {  // the first is the warm-up
                    rounds_[i].push_back(value);
                }
            }
        }
    } catch (...) {
        // The pinning belongs to the processes and not to this object, so it would outlast a
        // failed measurement if it were not undone here too.
        if (cpusPerRound_ > 0) {
            pin(allowed);
        }
        throw;
    }
    if (cpusPerRound_ > 0) {
        pin(allowed);
    }
}

const std::vector<double>& InterleavedRounds::Rounds(const std::string& name) const
{
    const auto found = std::find(names_.begin(), names_.end(), name);
    if (found == names_.end()) {
        throw std::logic_error("no contender " + name);
    }
    return rounds_[static_cast<std::size_t>(found - names_.begin())];
}

Spread InterleavedRounds::Value(const std::string& name) const
{
    return SpreadOf(Rounds(name));
}

Spread InterleavedRounds::Ratio(const std::string& figure, const std::string& yardstick) const
{
    const std::vector<double>& a = Rounds(figure);
    const std::vector<double>& b = Rounds(yardstick);
    std::vector<double> ratios;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Rounds with a yardstick of zero are left out, as they have no usable ratio.
        if (b[i] > 0) {
            ratios.push_back(a[i] / b[i]);
        }
    }
    return SpreadOf(ratios);
}

Spread InterleavedRounds::Load() const
{
    return SpreadOf(load_);
}

std::string InterleavedRounds::PinningText() const
{
    if (cpusPerRound_ == 0) {
        return "unpinned";
    }
    return std::to_string(cpusPerRound_) + (cpusPerRound_ == 1 ? " CPU" : " CPUs") + " per round";
}

void PrintRatioHeader()
{
    // The widths match those in PrintRatio, where the 13 of "p10-p90" is 6 + 1 + 6; change both
    // together.
    std::printf("\n%-44s %12s %12s %6s %13s %8s  %s\n", "figure (interleaved rounds)", "figure",
                "yardstick", "ratio", "p10-p90", "target", "load, rounds");
}

void InterleavedRounds::PrintRatio(const std::string& what, const std::string& figure,
                                   const std::string& yardstick, const char* unit,
                                   const Target& target) const
{
    // The median of the rounds' ratios need not equal the quotient of the two medians printed
    // beside it: figures 10 and 30 against 10 and 20 give ratios 1 and 1.5, so 1.250, while the
    // medians 20 and 15 would give 1.333.
    const Spread ratio = Ratio(figure, yardstick);
    const Spread load = Load();
    const bool rate = std::string(unit) == "/s";
    char a[32];
    char b[32];
    std::snprintf(a, sizeof a, rate ? "%.0f %s" : "%.3f %s", Value(figure).median, unit);
    std::snprintf(b, sizeof b, rate ? "%.0f %s" : "%.3f %s", Value(yardstick).median, unit);
    std::printf("%-44s %12s %12s %6.3f %6.3f-%-6.3f %8s  load %.1f (%.1f-%.1f), %d pairs, %s\n",
                what.c_str(), a, b, ratio.median, ratio.p10, ratio.p90, target.Text().c_str(),
                load.median, load.p10, load.p90, pairs_, PinningText().c_str());
    // For a target of 1.0, a p10 of 0.95 and a p90 of 1.08 lie 0.13 apart, more than 0.10, and
    // bring the note.
    if (ratio.p90 - ratio.p10 > target.value / 10) {
        std::printf("%-44s spread %.2f is wider than a tenth of the target (%.2f)\n", "",
                    ratio.p90 - ratio.p10, target.value / 10);
    }
}

void InterleavedRounds::PrintValue(const std::string& what, const std::string& name,
                                   const char* unit) const
{
    const Spread value = Value(name);
    std::printf("%-44s %9.3f %-2s (%.3f-%.3f)\n", what.c_str(), value.median, unit, value.p10,
                value.p90);
}

}  // namespace benchsupport
