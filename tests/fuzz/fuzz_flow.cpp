// Fuzz target: the flow controller's framing of the controller's byte stream, fed in chunks of
// random sizes between lines registered as sent. The input is a small program: each step either
// registers a line of some size or delivers the next chunk of device bytes.
//
// Checked after every chunk: receiving never adds a pending line; every acknowledgement ("ok",
// a corrupted "ok", "error:") releases at most one entry, the oldest, names it, and releases one
// whenever one is pending; a reset discards exactly the lines pending; the bytes counted in
// flight are exactly those of the lines still pending (never an underflow). Checked at the end:
// the same bytes delivered in one piece yield as many acknowledgements and resets, so how a link
// happens to cut its reads cannot make a line be answered twice or never.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "grbl/flow.hpp"

using namespace quillrace::grbl;
using quillrace::fuzz::check;

namespace {

// Reads the program; past its end every read gives zero.
struct Program {
    const std::uint8_t* p;
    std::size_t left;

    bool done() const { return left == 0; }
    std::uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    std::string bytes(std::size_t n) {
        n = std::min(n, left);
        std::string out(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return out;
    }
};

std::size_t in_flight_of(const std::vector<PendingCommand>& pending) {
    return std::accumulate(pending.begin(), pending.end(), std::size_t{0},
                           [](std::size_t sum, const PendingCommand& c) { return sum + c.size; });
}

// How many "ok" (good or corrupted), "error:" and resets the items hold.
std::array<std::size_t, 3> ack_counts(const std::vector<ReceivedLine>& lines) {
    std::array<std::size_t, 3> n{0, 0, 0};
    for (const auto& r : lines) {
        if (r.kind == ReceivedLine::Kind::Ok) ++n[0];
        if (r.kind == ReceivedLine::Kind::Error) ++n[1];
        if (r.kind == ReceivedLine::Kind::Reset) ++n[2];
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Program program{data, size};
    FlowController flow;
    std::string stream;  // every device byte, in order
    std::vector<ReceivedLine> received;
    std::uint64_t next_op = 0;

    while (!program.done()) {
        const std::uint8_t step = program.byte();
        if (step % 4 == 0) {
            const std::size_t line_size = 1 + program.byte() % 80;
            flow.register_sent(std::string(line_size - 1, 'G'), line_size, next_op++);
            continue;
        }
        const std::string chunk = program.bytes(program.byte() % 48);
        stream += chunk;

        // What the items must have done to the pending lines, oldest first.
        std::deque<PendingCommand> model;
        for (const PendingCommand& c : flow.pending_snapshot()) model.push_back(c);
        std::vector<ReceivedLine> out = flow.process_incoming(chunk);
        for (const ReceivedLine& r : out) {
            if (r.kind == ReceivedLine::Kind::Ok || r.kind == ReceivedLine::Kind::Error) {
                if (model.empty()) {
                    check(!r.acked, "an acknowledgement released a line when none was pending");
                } else {
                    check(r.acked == model.front(), "an acknowledgement released another line");
                    model.pop_front();
                }
            } else if (r.kind == ReceivedLine::Kind::Reset) {
                check(std::equal(r.discarded.begin(), r.discarded.end(), model.begin(),
                                 model.end()),
                      "a reset discarded other lines than those pending");
                model.clear();
            }
        }
        const std::vector<PendingCommand> after = flow.pending_snapshot();
        check(std::equal(after.begin(), after.end(), model.begin(), model.end()),
              "pending lines changed other than by the items received");
        check(flow.in_flight_bytes() == in_flight_of(after),
              "bytes in flight differ from the pending lines");
        received.insert(received.end(), out.begin(), out.end());
    }

    FlowController whole;
    check(ack_counts(whole.process_incoming(stream)) == ack_counts(received),
          "the chunk boundaries changed the acknowledgements");
    return 0;
}
