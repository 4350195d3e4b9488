// The transport for each kind of link: a serial port, a telnet (plain TCP) host, or a
// caller-supplied in-memory mock.
#include "grbl/transport/factory.hpp"

#include "grbl/transport/serial.hpp"
#include "grbl/transport/telnet.hpp"

namespace quillrace::grbl::transport {

std::shared_ptr<Transport> make_transport(const TransportSpec& spec, asio::any_io_executor ex,
                                          asio::any_io_executor blocking) {
    if (auto* s = std::get_if<SerialSpec>(&spec))
        return make_serial_transport(std::move(ex), s->port, s->baudrate);
    if (auto* t = std::get_if<TelnetSpec>(&spec))
        return make_telnet_transport(std::move(ex), std::move(blocking), t->host, t->tcp_port);
    return std::get<MockSpec>(spec).transport;
}

}  // namespace quillrace::grbl::transport
