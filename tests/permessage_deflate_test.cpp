// Which permessage-deflate offers the handshake agrees, and the 101 answer
// that carries the agreement.
#include "connection/permessage_deflate.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>
#include <optional>
#include <string>

#include "connection/websocket_handshake.hpp"

namespace tessaly {
namespace {

const std::string agreed(permessage_deflate_answer);

struct Case {
    const char* offers;
    std::optional<std::string> answer;
};

TEST(PermessageDeflate, AgreesTheFirstOfferItCanHonour) {
    const Case cases[] = {
        // What browsers send, and the bare offer.
        {"permessage-deflate; client_max_window_bits", agreed},
        {"permessage-deflate", agreed},
        {"permessage-deflate; client_max_window_bits=10", agreed},
        {"permessage-deflate; client_max_window_bits=\"12\"", agreed},
        {"permessage-deflate; client_max_window_bits=15; client_no_context_takeover", agreed},
        {"permessage-deflate;server_no_context_takeover;client_no_context_takeover", agreed},
        {"Permessage-Deflate; Client_Max_Window_Bits", agreed},
        {"  permessage-deflate ;\tclient_max_window_bits  ", agreed},
        // The full window is all the server compresses with.
        {"permessage-deflate; server_max_window_bits=15", agreed + "; server_max_window_bits=15"},
        {"permessage-deflate; server_max_window_bits=10", std::nullopt},
        {"permessage-deflate; server_max_window_bits=10, permessage-deflate",
         agreed},  // the second offer is the fallback
        {"permessage-deflate; server_max_window_bits", std::nullopt},
        // Several offers: unknown extensions and declined offers are passed over.
        {"x-webkit-deflate-frame, permessage-deflate", agreed},
        {"permessage-deflate; foo=1, permessage-deflate; client_max_window_bits", agreed},
        {"permessage-deflate; mystery, x-other", std::nullopt},
        {",, permessage-deflate ,", agreed},
        // Values where none belongs, out of range, or a parameter given twice.
        {"permessage-deflate; client_max_window_bits=16", std::nullopt},
        {"permessage-deflate; client_max_window_bits=7", std::nullopt},
        {"permessage-deflate; client_max_window_bits=010", std::nullopt},
        {"permessage-deflate; client_max_window_bits=ten", std::nullopt},
        {"permessage-deflate; server_no_context_takeover=1", std::nullopt},
        {"permessage-deflate; client_no_context_takeover; client_no_context_takeover",
         std::nullopt},
        {"permessage-deflate; client_max_window_bits; client_max_window_bits=9", std::nullopt},
        // A header that breaks the list syntax is declined whole.
        {"permessage-deflate; client_max_window_bits=\"12", std::nullopt},
        {"permessage-deflate; =3", std::nullopt},
        {"permessage-deflate;; client_max_window_bits", std::nullopt},
        {"permessage-deflate client_max_window_bits", std::nullopt},
        {"permessage-deflate; client_max_window_bits=\"1 2\"", std::nullopt},
        {"permessage-deflate; client_max_window_bits=\"\"", std::nullopt},
        {"\"permessage-deflate\"", std::nullopt},
        {"x, permessage-deflate; a=b=c", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer_deflate_offers(c.offers), c.answer) << "offers: " << c.offers;
    }
}

HttpRequest handshake_with(std::initializer_list<const char*> extension_headers) {
    HttpRequest req{boost::beast::http::verb::get, "/", 11};
    req.set(boost::beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    for (const char* value : extension_headers)
        req.insert(boost::beast::http::field::sec_websocket_extensions, value);
    return req;
}

TEST(PermessageDeflate, OffersInSeveralHeadersCountAsOneList) {
    const HttpRequest req =
        handshake_with({"x-first", "permessage-deflate; client_max_window_bits"});
    EXPECT_EQ(extension_offers(req), "x-first, permessage-deflate; client_max_window_bits");
    EXPECT_EQ(answer_deflate_offers(extension_offers(req)), agreed);
}

TEST(PermessageDeflate, TheAnswerNamesTheExtensionOnlyWhenAgreed) {
    const HttpRequest req = handshake_with({"permessage-deflate"});
    const std::string plain = upgrade_answer(req);
    EXPECT_EQ(plain.find("Sec-WebSocket-Extensions"), std::string::npos) << plain;
    const std::string compressed = upgrade_answer(req, agreed);
    EXPECT_NE(compressed.find("\r\nSec-WebSocket-Extensions: " + agreed + "\r\n"),
              std::string::npos)
        << compressed;
    EXPECT_TRUE(compressed.ends_with("\r\n\r\n"));
}

}  // namespace
}  // namespace tessaly
