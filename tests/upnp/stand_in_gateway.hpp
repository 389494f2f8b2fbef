// A router stand-in on loopback: serves an IGD root description and answers
// the port-mapping SOAP calls, recording what it was asked. No discovery
// packets are involved: clients are given the description URL directly.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaly::test {

class StandInGateway {
public:
    StandInGateway();
    ~StandInGateway();

    std::string root_url() const;
    // Each SOAP action received ("AddPortMapping", ...) with its request body.
    std::vector<std::pair<std::string, std::string>> calls() const;
    // Answer AddPortMapping with this UPnP error code (0: success).
    void refuse_mappings_with(int code) { refuse_code_ = code; }

private:
    void serve();
    std::string answer(const std::string& target, const std::string& action,
                       const std::string& body);

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> refuse_code_{0};
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> calls_;
};

}  // namespace tessaly::test
