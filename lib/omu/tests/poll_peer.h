// A bounded poll for what other threads make true without telling anyone
// (a worker going to sleep, a background cleaner's run count): the caller
// asserts the outcome. It yields between checks instead of sleeping, so it
// returns as soon as the condition holds.
#pragma once

#include <chrono>
#include <thread>

namespace poll_peer {

template <typename F>
bool eventually(F f, std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::yield();
    }
    return f();
}

}  // namespace poll_peer
