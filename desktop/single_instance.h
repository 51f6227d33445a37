// One instance per single-instance port: a loopback TCP listener that a later start of
// the program tells to bring its window to the front.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <functional>

namespace pagora::desktop {

// Binds 127.0.0.1:port and listens (backlog 1); true when this process is the first
// instance. Otherwise sends "show\n" to whoever holds the port (failures ignored, at most
// 2 s) and answers false.
bool _acquire_single_instance(int port);

// Starts the listener thread: each connection is read once (at most 64 bytes) and closed;
// when the bytes hold "show", `on_show` is called on that thread. Any failure ends the
// listener silently. Does nothing when no socket is held.
void _start_ipc_listener(std::function<void()> on_show);

// Closes the listening socket (wakes the listener, which ends). Safe to call twice.
void close_ipc_socket();

// Whether this process holds the single-instance socket.
bool ipc_socket_held();

}  // namespace pagora::desktop
