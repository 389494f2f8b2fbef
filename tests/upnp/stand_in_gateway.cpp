/*
 * A blocking HTTP server on one thread, which takes one request per connection, hands it to
 * answer() and closes. The constructor binds the port before the thread starts, and the destructor
 * raises stopping_, wakes the accept and joins. The call log is shared with the test's thread
 * under mutex_, while the stop flag and the refusal code are atomics read by the serving thread.
 */
#include "stand_in_gateway.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tessaly::test {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Must equal the WANIPConnection serviceType in root_description: clients find the service by the
// one and get replies in the namespace of the other.
constexpr const char* service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The port mapping service sits two devices deep, after a service of another type, so a client has
// to search the nested lists. The control URLs are relative, which keeps the port chosen at run
// time out of this constant text.
const char* root_description =
    "<?xml version=\"1.0\"?>"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<specVersion><major>1</major><minor>0</minor></specVersion>"
    "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
    "<friendlyName>Stand-in gateway</friendlyName>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
    "<serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>"
    "<controlURL>/cif</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/cif.xml</SCPDURL>"
    "</service></serviceList>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
    "<serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
    "<controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/ipc.xml</SCPDURL>"
    "</service></serviceList></device></deviceList>"
    "</device></deviceList></device></root>";

std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?>"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

// serve() recognises a fault by the literal <s:Fault> written here; with another prefix the reply
// would go out with status 200.
std::string soap_fault(int code) {
    return envelope(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
        std::to_string(code) +
        "</errorCode><errorDescription>refused</errorDescription></UPnPError></detail></s:Fault>");
}

}  // namespace

// Port 0 lets the system pick a free port, and root_url() reads it back from the acceptor.
StandInGateway::StandInGateway()
    : acceptor_(ioc_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    // Started in the body because mutex_ and calls_ are declared after thread_ and would not yet
    // exist in the initializer list.
    thread_ = std::thread([this] { serve(); });
}

StandInGateway::~StandInGateway() {
    // Set before the wake-up connection, since serve() tests it right after accept; otherwise it
    // would take that connection for a client and wait for a request.
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with a connection of our own.
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
}

std::string StandInGateway::root_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "/rootDesc.xml";
}

std::vector<std::pair<std::string, std::string>> StandInGateway::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::string StandInGateway::answer(const std::string& target, const std::string& action,
                                   const std::string& body) {
    // Returns before the log is touched, so calls() holds control requests and not description
    // fetches.
    if (target == "/rootDesc.xml") return root_description;
    {
        // Logged before the refusal is decided, so a refused AddPortMapping shows up in calls()
        // too.
        std::lock_guard lock(mutex_);
        calls_.emplace_back(action, body);
    }
    std::string u = std::string("xmlns:u=\"") + service_type + "\"";
    if (action == "AddPortMapping" && refuse_code_ != 0) return soap_fault(refuse_code_);
    if (action == "GetExternalIPAddress")
        return envelope("<u:GetExternalIPAddressResponse " + u +
                        "><NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"
                        "</u:GetExternalIPAddressResponse>");
    // Other actions, a successful AddPortMapping among them, get an empty element named after the
    // action, such as u:DeletePortMappingResponse.
    return envelope("<u:" + action + "Response " + u + "></u:" + action + "Response>");
}

void StandInGateway::serve() {
    while (!stopping_) {
        boost::system::error_code ec;
        tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) continue;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) continue;
        // SOAPAction: "urn:...:WANIPConnection:1#AddPortMapping"
        std::string action(request[http::field::soapaction]);
        // The quoted example above becomes AddPortMapping" after the cut and loses its quote in
        // the loop below. A value without # is kept whole apart from trailing quotes.
        if (auto hash = action.find('#'); hash != std::string::npos)
            action = action.substr(hash + 1);
        while (!action.empty() && action.back() == '"') action.pop_back();
        std::string body = answer(std::string(request.target()), action, request.body());
        // Read before the body is moved into the response. SOAP over HTTP sends faults with status
        // 500.
        bool fault = body.find("<s:Fault>") != std::string::npos;
        http::response<http::string_body> response(
            fault ? http::status::internal_server_error : http::status::ok, 11);
        response.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
        response.keep_alive(false);
        response.body() = std::move(body);
        // Derives Content-Length from the body, so it has to follow the assignment above.
        response.prepare_payload();
        http::write(socket, response, ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
}

}  // namespace tessaly::test
