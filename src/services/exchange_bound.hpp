// The whole exchange with a service within the time limits. The HTTP
// library's read limit bounds each wait for the socket, not the exchange:
// a service that trickles its status line or its headers, sends interim
// answers without end, redirects with a trickling body or sends a compressed
// stream that decodes to nothing would hold the host's thread for as long
// as it kept sending. All of that happens inside `requests.get`, with the
// module's own arguments, so the bound is kept where every such wait begins:
// while an ExchangeBound lives, each call on the calling thread that waits
// for a socket (connect, send, receive, a TLS handshake or record) is given
// at most the time left, and once none is left it fails as the socket
// itself fails when its time limit expires, which the HTTP library turns
// into its own timeout errors. The calling thread's profile hook carries
// this; the host's own profiler, if any, is called first and handed back
// after.
#pragma once

#include "capi/compat.hpp"
#include "capi/ref.hpp"

#include <chrono>
#include <optional>

namespace quav {

using Clock = std::chrono::steady_clock;

class ExchangeBound {
public:
    // No deadline: nothing is bounded, nothing installed.
    explicit ExchangeBound(std::optional<Clock::time_point> deadline);
    ~ExchangeBound();
    ExchangeBound(const ExchangeBound&) = delete;
    ExchangeBound& operator=(const ExchangeBound&) = delete;

    // Hands the host's profiler back at the end of a call that went well;
    // an interrupt meanwhile is thrown.
    void end();


private:
    std::optional<Clock::time_point> deadline_;
    bool installed_ = false;
    compat::Profiler host_;
    Ref host_object_, self_;  // the host's profile object; the hook's own
};

}  // namespace quav
