#pragma once

#include <chrono>

#include "platform/runtime/Asio.h"

namespace tarn {

// The process's one pool for background work: the probe tasks (each on a strand of it),
// the server's task and its accepting, and OCP.1 connections made without an actor of
// their own. A probe attempt itself runs on a lane (below), and the server's connections
// on the server's own loops. Its threads run at a lower priority than the main thread,
// which runs the window.
// Its threads start with the first call, and again with the first call after a join; work
// posted after a join through an executor taken before it waits for that call.
asio::io_context& backgroundPool();

// A serial executor for work whose steps hand over to one another all the time (a probe
// attempt's connection, its timers and its socket callbacks): one of a few loops beside the
// pool, each run by one thread of its own, handed out in turn. Work on it stays on one
// thread, so its steps cost no wake-ups of other threads. The loops start, run below the
// window's thread and are joined like the pool.
Executor backgroundLane();

// How long the program's end lets background work finish before it stops the threads.
inline constexpr std::chrono::seconds backgroundDrainLimit{3};

// For the program's end, once nothing starts new background work: lets the pool, then the
// lanes, finish what they have and ends their threads; work still left at `deadline` stays
// queued and undone. Returns whether the work ran out by itself. Blocks: call it from a
// thread of its own, never from the pool or a lane, and keep the main actor running
// meanwhile, as background work may hop there on its way out.
bool joinBackgroundPool(std::chrono::steady_clock::time_point deadline);

}  // namespace tarn
