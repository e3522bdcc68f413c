#pragma once

// The Qt application of the tests that draw on a real X server: a private Xvfb, started with the first
// test that asks for it and ended by its process id when the program ends, and a QApplication on it
// (the xcb platform) for the whole program.

#include "Support/Clock.hpp"

#include <QApplication>
#include <chrono>
#include <functional>
#include <string>

namespace velnor::testing {

QApplication& qtX11TestApp();
// The display of the private server.
const std::string& qtX11Display();

// Runs Qt's events until `done` holds or `timeout` passed; whether it holds.
bool processEventsUntil(const std::function<bool()>& done, Duration timeout = std::chrono::seconds(10));

} // namespace velnor::testing
