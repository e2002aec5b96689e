#pragma once

namespace kelm::platform::system {

// Marks a descriptor close-on-exec, so programs we start never inherit it.
// Asio opens and accepts sockets without the flag.
bool set_cloexec(int fd) noexcept;

}  // namespace kelm::platform::system
