// Builds the transport a session's TransportSpec names.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "grbl/session/config.hpp"
#include "grbl/transport/transport.hpp"

namespace quillrace::grbl::transport {

// `ex` runs the link's I/O; `blocking` is the pool for blocking calls (host-name look-up).
std::shared_ptr<Transport> make_transport(const TransportSpec& spec, asio::any_io_executor ex,
                                          asio::any_io_executor blocking);

}  // namespace quillrace::grbl::transport
