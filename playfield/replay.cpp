// The replay's bytes: writing, and reading with every refusal the service answers with.

#include "playfield/replay.h"

#include <string>

namespace {
constexpr std::string_view MAGIC = "VQRP";
constexpr unsigned STEER_BITS = 2;
// A run is packed into one number: steer in bits 0 and 1, launch in bit 2, frames from bit 3 up.
// Steer value 1 with a launch and 100 frames is 100 * 8 + 4 + 1 = 805.
constexpr unsigned LAUNCH_BIT = 1u << STEER_BITS;
constexpr unsigned LENGTH_SHIFT = STEER_BITS + 1;
// A 64-bit number needs at most ten 7-bit groups.
constexpr int VARINT_MAX_BYTES = 10;

void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The low seven bits go first, and a set high bit says that more follow: 805 becomes 0xA5 0x06,
// and 0 is one zero byte.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Reads the bytes front to back; the first problem met is kept and ends the reading.
class Reader {
public:
    // Keeps a view, so the bytes must outlive the reader.
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t left() const { return bytes_.size() - at_; }
    void fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
    }

    std::uint64_t le(int bytes) {
        // Reads after a failure give 0 and take nothing, so a caller may read several fields and
        // check failed() once.
        if (failed()) return 0;
        if (left() < static_cast<std::size_t>(bytes)) return truncated();
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) value |= std::uint64_t{byte()} << (8 * i);
        return value;
    }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int i = 0; i < VARINT_MAX_BYTES; ++i) {
            if (failed()) return 0;
            if (left() == 0) return truncated();
            const unsigned char b = byte();
            // Nine groups fill 63 bits, so the tenth has room for one: a value above 1, or a
            // further continuation bit, would overflow.
            if (i == VARINT_MAX_BYTES - 1 && b > 1) break;
            value |= std::uint64_t{b & 0x7fu} << (7 * i);
            if ((b & 0x80) == 0) {
                // A last group of 0 after others adds nothing: the same number has a shorter form.
                if (i > 0 && b == 0) fail("the replay writes a number with needless bytes");
                // The value comes back even when the check for a shorter form has just failed, so
                // failed() decides whether it counts.
                return value;
            }
        }
        fail("the replay holds a number too large for 64 bits");
        return 0;
    }

private:
    unsigned char byte() { return static_cast<unsigned char>(bytes_[at_++]); }
    std::uint64_t truncated() {
        fail("the replay is truncated");
        return 0;
    }

    std::string_view bytes_;
    std::size_t at_ = 0;
    std::string error_;
};

std::optional<Replay> refuse(std::string* error, const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
}

std::optional<Replay> refuse(std::string* error, ReplayRefusal* refusal, ReplayRefusal kind, const std::string& why) {
    if (refusal) *refusal = kind;
    if (error) *error = why;
    return std::nullopt;
}
}  // namespace

// For a decoded replay this equals the count in its header, which decode_replay compares with the
// runs.
std::uint32_t Replay::frames() const {
    std::uint32_t sum = 0;
    for (const ReplayRun& run : runs) sum += run.frames;
    return sum;
}

// An empty answer means the run stands; last matters because only the final run may be without
// frames.
std::string run_problem(const ReplayRun& run, bool last) {
    if (static_cast<unsigned>(run.steer) > static_cast<unsigned>(Steer::Space)) {
        return "the replay holds a steer of " + std::to_string(static_cast<unsigned>(run.steer));
    }
    if (run.frames == 0 && (!last || !run.launch)) {
        return "the replay holds a run of no frames other than a launch at the end";
    }
    return {};
}

// Writes the runs as given, without asking run_problem. The fields go out in the order in which
// decode_replay reads them.
std::string encode_replay(const Replay& replay) {
    std::string out(MAGIC);
    put_le(out, REPLAY_FORMAT_VERSION, 2);
    put_le(out, replay.rules, 8);
    put_varint(out, replay.frames());
    put_varint(out, replay.runs.size());
    for (const ReplayRun& run : replay.runs) {
        // The mask keeps the steer from spilling into the launch bit.
        const std::uint64_t steer = static_cast<std::uint64_t>(run.steer) & ((1u << STEER_BITS) - 1);
        put_varint(out, std::uint64_t{run.frames} << LENGTH_SHIFT | (run.launch ? LAUNCH_BIT : 0) | steer);
    }
    return out;
}

std::optional<Replay> decode_replay(std::string_view bytes, std::string* error, ReplayRefusal* refusal) {
    // Preset for the refusals below that name no kind. It stays malformed on success too, so the
    // returned optional tells whether the replay was read.
    if (refusal) *refusal = ReplayRefusal::malformed;
    if (bytes.size() > REPLAY_MAX_BYTES) {
        return refuse(error, refusal, ReplayRefusal::too_large, "the replay is " + std::to_string(bytes.size()) + " bytes long, more than the " +
                                 std::to_string(REPLAY_MAX_BYTES) + " taken");
    }
    // Input shorter than the magic compares unequal here, so the substr below stays in range.
    if (bytes.substr(0, MAGIC.size()) != MAGIC) return refuse(error, "not a replay: bad magic");
    Reader in(bytes.substr(MAGIC.size()));
    const std::uint64_t version = in.le(2);
    // A version cut short is left for the failed() check below, which reports the truncation.
    if (!in.failed() && version != REPLAY_FORMAT_VERSION) {
        return refuse(error, "replay format version " + std::to_string(version) + " is not the version read here, " +
                                 std::to_string(REPLAY_FORMAT_VERSION));
    }
    Replay replay;
    replay.rules = in.le(8);
    const std::uint64_t frames = in.varint();
    const std::uint64_t run_count = in.varint();
    if (in.failed()) return refuse(error, in.error());
    if (frames > REPLAY_MAX_FRAMES) {
        return refuse(error, refusal, ReplayRefusal::too_long, "the replay holds " + std::to_string(frames) + " frames of play, more than the " +
                                 std::to_string(REPLAY_MAX_FRAMES) + " of 4 hours");
    }
    // Every run but the last has a frame, and every run takes a byte at least.
    if (run_count > frames + 1) {
        // Ten frames allow eleven runs at most: ten of one frame each and a closing launch.
        return refuse(error, "the replay's counts disagree: " + std::to_string(run_count) + " runs for " +
                                 std::to_string(frames) + " frames of play");
    }
    // Checked before the reserve below, so a claimed count cannot ask for more runs than there are
    // bytes to hold them.
    if (run_count > in.left()) return refuse(error, "the replay is truncated");

    replay.runs.reserve(static_cast<std::size_t>(run_count));
    std::uint64_t counted = 0;
    for (std::uint64_t i = 0; i < run_count; ++i) {
        const std::uint64_t value = in.varint();
        if (in.failed()) return refuse(error, in.error());
        ReplayRun run;
        run.steer = static_cast<Steer>(value & ((1u << STEER_BITS) - 1));
        run.launch = (value & LAUNCH_BIT) != 0;
        const std::uint64_t length = value >> LENGTH_SHIFT;
        // The length is compared at 64 bits, since 2^32 would narrow to 0 and look like an empty
        // run. A longer run is held at one past the limit, and the count below, which adds the
        // full length, refuses it.
        run.frames = length > REPLAY_MAX_FRAMES ? REPLAY_MAX_FRAMES + 1 : static_cast<std::uint32_t>(length);
        const std::string problem = run_problem(run, i + 1 == run_count);
        if (!problem.empty()) return refuse(error, problem);
        counted += length;
        if (counted > frames) {
            return refuse(error, "the replay's counts disagree: its runs hold more than its " + std::to_string(frames) +
                                     " frames of play");
        }
        replay.runs.push_back(run);
    }
    // Too many frames would have returned from the loop, so only a shortfall is caught here. With
    // no runs, frames must be 0.
    if (counted != frames) {
        return refuse(error, "the replay's counts disagree: its runs hold " + std::to_string(counted) + " of its " +
                                 std::to_string(frames) + " frames of play");
    }
    if (in.left() != 0) {
        return refuse(error, "the replay has " + std::to_string(in.left()) + " bytes after its last run");
    }
    return replay;
}
