#pragma once

#include <chrono>
#include <functional>

namespace zelvo::testbus {

// Polls condition every `poll` until it holds or the bound runs out; true when it held. For tests
// that wait for an outcome of another process or thread: a generous bound, never a fixed sleep.
// A shorter poll suits a program that waits for thousands of outcomes in a row.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

} // namespace zelvo::testbus
