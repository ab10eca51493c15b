/*
 * Checks the client's calls to the score service from both ends: what the server receives and how
 * each kind of answer sorts into an outcome. Most tests script an answer for a path on the test
 * server, make one blocking call, then look at the result or at the recorded request. Where the
 * timing or framing of an answer matters, a raw peer sends chosen bytes and then stalls or goes on
 * without end. Replay upload and fetch share one path and follow the same sorting, and the last
 * test checks the wording built on top of the fetch.
 */
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "client/http_client.h"
#include "client/json_form.h"
#include "client/replay_fetch.h"
#include "client/service_client.h"
#include "tests/client/fixture.h"
#include "tests/support/raw_peer.h"
#include "tests/support/test_server.h"

namespace {

using Json = nlohmann::ordered_json;

// Gives each test a server of its own, so its record of requests starts empty and scripted answers
// do not carry over.
class ServiceCallTest : public ::testing::Test {
protected:
    // A new fixture is made for each test, so this runs many times in one process and has to allow
    // repeated calls.
    ServiceCallTest() { http_global_init(); }
    TestServer server;
};

// Encoding works on bytes, not characters: the one letter \xc3\xab becomes %C3%AB. A literal plus
// must become %2B, because a bare plus in the result means a space.
TEST(FormEncoding, SpaceIsPlusAndOtherBytesArePercentEncoded) {
    const std::pair<std::string, std::string> cases[] = {
        {"Ann", "Ann"},
        {"Jo Anne", "Jo+Anne"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a+b&c=d%e/f?g#h", "a%2Bb%26c%3Dd%25e%2Ff%3Fg%23h"},
        {"Zo\xc3\xab", "Zo%C3%AB"},
        {"\xf0\x9f\x98\x80", "%F0%9F%98%80"},
        {"\"'<>", "%22%27%3C%3E"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(form_encode(text), encoded) << text;
}

// Numbers are judged by value, so 0.0 is false and 0.5 true; texts and containers only by whether
// they are empty. That makes "no" and [0] true in spite of what they hold.
TEST(SuccessMember, FalsyValuesAreFalseAndEverythingElseTrue) {
    for (const char* text : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"}) {
        EXPECT_FALSE(truthy(parse_json_text(text))) << text;
    }
    for (const char* text : {"true", "1", "-1", "0.5", "\"no\"", "[0]", "{\"a\": 0}"}) {
        EXPECT_TRUE(truthy(parse_json_text(text))) << text;
    }
}

// A scripted answer for the top list and the outcome it must sort into.
struct SortCase {
    const char* name;
    int status;
    std::string body;
    CallOutcome outcome;
    std::string payload_or_error;  // the payload written out on success; an error's start otherwise
};

// 70 lists inside the outer object make 71 levels, over the limit of 64, while the text is
// otherwise valid JSON.
std::string deep_body() {
    return "{\"success\": true, \"scores\": " + std::string(70, '[') + std::string(70, ']') + "}";
}

TEST_F(ServiceCallTest, EveryAnswerSortsIntoOneOutcomeInTheDocumentedOrder) {
    // The checks run in this order: status, JSON text, object, success member, its truth, payload
    // member. So a 500 with a broken body is a status failure and not a parse error, and a
    // declined answer needs no payload. The payload's own type is not checked at this level, which
    // is why scores given as 5 still counts as a success.
    const SortCase cases[] = {
        {"success", 200, R"({"success": true, "scores": [{"nickname": "a"}]})", CallOutcome::success,
         R"([{"nickname": "a"}])"},
        {"success given as 1", 200, R"({"success": 1, "scores": []})", CallOutcome::success, "[]"},
        {"success given as text", 200, R"({"success": "yes", "scores": 5})", CallOutcome::success, "5"},
        {"declined", 200, R"({"success": false})", CallOutcome::declined, ""},
        {"declined by 0 with a payload", 200, R"({"success": 0, "scores": []})", CallOutcome::declined, ""},
        {"declined by empty text", 200, R"({"success": ""})", CallOutcome::declined, ""},
        {"declined by null", 200, R"({"success": null})", CallOutcome::declined, ""},
        {"201 is a status failure", 201, R"({"success": true, "scores": []})", CallOutcome::status_failure, ""},
        {"204 is a status failure", 204, "", CallOutcome::status_failure, ""},
        {"500 is a status failure", 500, "not json", CallOutcome::status_failure, ""},
        {"an HTML page", 200, "<html><body>hi</body></html>", CallOutcome::transport_failure, "[json.exception"},
        {"an empty body", 200, "", CallOutcome::transport_failure, "[json.exception"},
        {"nesting deeper than 64 levels", 200, deep_body(), CallOutcome::transport_failure, "JSON nested deeper"},
        {"a JSON list", 200, "[1, 2]", CallOutcome::malformed_answer, "answer is not a JSON object"},
        {"no success member", 200, R"({"scores": []})", CallOutcome::malformed_answer, "answer has no \"success\""},
        {"no payload member", 200, R"({"success": true})", CallOutcome::malformed_answer, "answer has no \"scores\""},
    };
    for (const auto& c : cases) {
        server.set_answer(TOP, answer(c.status, c.body));
        CallResult result = call_top_list(server.base_url(), 10.0);
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        if (c.outcome == CallOutcome::success) {
            // Written out again so that one text can stand for a payload of whatever type.
            EXPECT_EQ(write_json(result.payload), c.payload_or_error) << c.name;
        } else if (c.outcome == CallOutcome::status_failure) {
            EXPECT_EQ(result.status, c.status) << c.name;
        } else {
            // Only the beginning is compared, as the library's text follows it. For the declined
            // cases the expected start is empty and matches whatever is there, so they are judged
            // by the outcome alone.
            EXPECT_EQ(result.error.rfind(c.payload_or_error, 0), 0u) << c.name << ": " << result.error;
        }
    }
}

TEST_F(ServiceCallTest, AnswerOverOneMebibyteIsCutOffAsATransportFailure) {
    // Spaces are valid after a JSON document, so the size is the only thing wrong with this
    // answer: the padding alone fills the limit and the document goes over it.
    std::string padding(MAX_ANSWER_BYTES, ' ');
    server.set_answer(TOP, answer(200, "{\"success\": true, \"scores\": []}" + padding));
    CallResult result = call_top_list(server.base_url(), 30.0);
    EXPECT_EQ(result.outcome, CallOutcome::transport_failure);
    EXPECT_EQ(result.error, "answer larger than 1048576 bytes");

    // Exactly at the limit the body is still read whole.
    std::string body = "{\"success\": true, \"scores\": []}";
    // The document's own length is taken off the padding, which makes the body exactly 1048576
    // bytes.
    server.set_answer(TOP, answer(200, body + std::string(MAX_ANSWER_BYTES - body.size(), ' ')));
    EXPECT_EQ(call_top_list(server.base_url(), 30.0).outcome, CallOutcome::success);

    // The body of an error status is never read, so its size does not matter.
    server.set_answer(TOP, answer(500, padding + padding));
    result = call_top_list(server.base_url(), 30.0);
    EXPECT_EQ(result.outcome, CallOutcome::status_failure);
    EXPECT_EQ(result.status, 500);
}

TEST_F(ServiceCallTest, NoAnswerIsATransportFailure) {
    // Holds the server's answer back until it is released, well beyond the call's 0.2 seconds.
    auto gate = std::make_shared<AnswerGate>();
    ScriptedAnswer held = answer(200, R"({"success": true, "threshold": 5})");
    held.hold = gate;
    server.set_answer(THRESHOLD, held);
    CallResult timed_out = call_threshold(server.base_url(), 0.2);
    EXPECT_EQ(timed_out.outcome, CallOutcome::transport_failure);
    EXPECT_NE(timed_out.error.find("timed out"), std::string::npos) << timed_out.error;
    // The call has given up by now; letting the answer go keeps it from being held while the rest
    // of the test runs.
    gate->release();

    // The address is taken from a server that ends with its block, so it is well formed but
    // nothing listens there any more.
    std::string closed_port;
    {
        TestServer gone;
        closed_port = gone.base_url();
    }
    // curl itself can handle ftp and file addresses, so the last two check that the client does
    // not get an answer from them. Each base must come back as an outcome with a message, not as
    // an exception.
    const std::string bases[] = {"", closed_port, "not a url", "ftp://127.0.0.1:1", "file:///etc"};
    for (const auto& base : bases) {
        CallResult result = call_rank(base, "Ann", 5.0);
        EXPECT_EQ(result.outcome, CallOutcome::transport_failure) << base;
        EXPECT_FALSE(result.error.empty()) << base;
    }
}

// A status other than 200 is known at the end of the headers, and the transfer ends there: a
// body that never comes or never ends is not waited for. Were it waited for, the call would run
// into its time-out and come back as a transport failure.
TEST_F(ServiceCallTest, ErrorStatusEndsTheTransferAtTheHeaders) {
    // Announces about 100 GB, so waiting for the body could only end in the time-out.
    const std::string endless = "Content-Length: 100000000000\r\n\r\n";
    // beginning is sent as it stands, and after says whether the peer then goes silent or keeps
    // sending. The case with 100 Continue has two header blocks: the first must not be taken for
    // the final status, so the result has to be 404.
    const struct {
        const char* name;
        std::string beginning;
        RawPeer::After after;
        long status;
    } cases[] = {
        {"500 with a body that never comes", "HTTP/1.1 500 Internal Server Error\r\n" + endless, RawPeer::After::stall,
         500},
        {"500 with a body without end", "HTTP/1.1 500 Internal Server Error\r\n" + endless,
         RawPeer::After::endless_body, 500},
        {"chunked 503 without end", "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n",
         RawPeer::After::endless_body, 503},
        {"201 with a stalled body", "HTTP/1.1 201 Created\r\n" + endless, RawPeer::After::stall, 201},
        {"a 100 Continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n" + endless,
         RawPeer::After::stall, 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case, since its bytes are fixed when it is made.
        RawPeer peer(c.beginning, c.after);
        const CallResult top = call_top_list(peer.base_url(), 5.0);
        EXPECT_EQ(top.outcome, CallOutcome::status_failure) << top.error;
        EXPECT_EQ(top.status, c.status);
        int waits = 0;
        // The submission is tried as well because it waits differently, running the caller's
        // function meanwhile. That function agrees to go on each time it is asked, so the end has
        // to come from the status.
        const CallResult submit = call_submit(peer.base_url(), "Ann", 5, 1, 5.0, [&] {
            ++waits;
            return true;
        });
        EXPECT_EQ(submit.outcome, CallOutcome::status_failure) << submit.error;
        EXPECT_EQ(submit.status, c.status);
    }
}

// A submission that waits hands control back to its caller all along, so the frame can keep the
// window answering; the time-out still ends the call.
TEST_F(ServiceCallTest, WaitingSubmissionRunsTheCallersWorkUntilItsTimeOut) {
    RawPeer silent;  // accepts, reads the request, never answers
    int waits = 0;
    // Returning true means keep waiting, so only the half second can end this call.
    const CallResult result = call_submit(silent.base_url(), "Ann", 5, 1, 0.5, [&] {
        ++waits;
        return true;
    });
    EXPECT_EQ(result.outcome, CallOutcome::transport_failure);
    EXPECT_NE(result.error.find("timed out"), std::string::npos) << result.error;
    // About one every 20 ms over 0.5 s; a loaded machine may give fewer, never only one or two.
    EXPECT_GE(waits, 5);
    // A timed-out submission must not be sent again on its own: the first request may have
    // arrived, and a second could enter the score twice.
    EXPECT_EQ(silent.connections(), 1u);

    // And an answer that comes while waiting is read as usual.
    server.set_answer(SUBMIT, answer(200, R"({"success": true})"));
    waits = 0;
    // Having a function to run while waiting must not change how an answer that does arrive is
    // sorted.
    EXPECT_EQ(call_submit(server.base_url(), "Ann", 5, 1, 5.0,
                          [&] {
                              ++waits;
                              return true;
                          })
                  .outcome,
              CallOutcome::success);
}

// A caller that stops waiting ends the call at the slice where it said so, long before the
// time-out: the submission task gives up this way when the ball is launched.
TEST_F(ServiceCallTest, WaitingSubmissionEndsWhenTheCallerStopsWaiting) {
    RawPeer silent;
    int asked = 0;
    // Answers true, true, then false on the third question. The time-out of 600 seconds is far
    // off, so a call that ignored the answer would hang the test visibly.
    const CallResult result = call_submit(silent.base_url(), "Ann", 5, 1, 600.0, [&] { return ++asked < 3; });
    EXPECT_EQ(result.outcome, CallOutcome::transport_failure);
    // Giving up is a transport failure like a time-out, but the message must not claim that time
    // ran out.
    EXPECT_EQ(result.error.find("timed out"), std::string::npos) << result.error;
    // Exactly three: once told to stop, the call must not ask again.
    EXPECT_EQ(asked, 3);
}

// Headers curl sends on its own; anything else would be one of ours.
const std::set<std::string> CLIENT_DEFAULT_HEADERS = {"Host", "Accept"};

// Fails for a header that is neither curl's own nor named in allowed. Names are compared with
// their case, as the server recorded them.
void expect_no_headers_of_our_own(const RecordedRequest& request, const std::set<std::string>& allowed) {
    for (const auto& [name, value] : request.headers) {
        EXPECT_TRUE(CLIENT_DEFAULT_HEADERS.count(name) || allowed.count(name))
            << request.path << " sent " << name << ": " << value;
    }
    // Checked apart from the list, so these two fail even when a caller names them as allowed.
    EXPECT_FALSE(request.has_header("Cookie"));
    EXPECT_FALSE(request.has_header("Authorization"));
}

TEST_F(ServiceCallTest, RequestsHaveTheDocumentedShape) {
    server.set_answer(TOP, answer(200, R"({"success": true, "scores": []})"));
    server.set_answer(THRESHOLD, answer(200, R"({"success": true, "threshold": 1})"));
    server.set_answer(RANK, answer(200, R"({"success": true, "rank": 1})"));
    server.set_answer(SUBMIT, answer(200, R"({"success": true})"));

    EXPECT_EQ(call_top_list(server.base_url(), 10.0).outcome, CallOutcome::success);
    EXPECT_EQ(call_threshold(server.base_url(), 5.0).outcome, CallOutcome::success);
    // The name mixes a space, a two-byte letter and a plus, which must arrive as +, %C3%A9 and
    // %2B.
    EXPECT_EQ(call_rank(server.base_url(), "Jo Ann\xc3\xa9+", 5.0).outcome, CallOutcome::success);
    EXPECT_EQ(call_submit(server.base_url(), "Zo\xc3\xab \"Z\"", 800, 2, 10.0).outcome, CallOutcome::success);

    auto all = server.requests();
    // The calls run one after another, so the record is in their order and each index below
    // belongs to one call. The count has to hold before the list is indexed.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].method, "GET");
    EXPECT_EQ(all[0].path, TOP);
    EXPECT_EQ(all[0].query, "limit=30");
    EXPECT_EQ(all[1].method, "GET");
    EXPECT_EQ(all[1].path, THRESHOLD);
    // The threshold call takes no parameters, and the submission keeps its values in the body, so
    // both have an empty query.
    EXPECT_EQ(all[1].query, "");
    EXPECT_EQ(all[2].method, "GET");
    EXPECT_EQ(all[2].path, RANK);
    EXPECT_EQ(all[2].query, "nickname=Jo+Ann%C3%A9%2B");
    EXPECT_EQ(all[3].method, "POST");
    EXPECT_EQ(all[3].path, SUBMIT);
    EXPECT_EQ(all[3].query, "");
    // The body is in the client's own JSON form: fixed member order, a space after each separator,
    // and text beyond ASCII escaped.
    EXPECT_EQ(all[3].body, R"({"nickname": "Zo\u00eb \"Z\"", "score": 800, "level": 2})");
    EXPECT_EQ(all[3].header("Content-Type"), "application/json");
    // The first three are GET requests and add nothing; only the submission has a body, which
    // brings the two headers allowed below.
    for (int i = 0; i < 3; ++i) expect_no_headers_of_our_own(all[i], {});
    expect_no_headers_of_our_own(all[3], {"Content-Type", "Content-Length"});
}

// A submission has no payload member to look for, so success alone is a complete answer here,
// while the top list would call the same body malformed.
TEST_F(ServiceCallTest, SubmitReadsOnlySuccess) {
    server.set_answer(SUBMIT, answer(200, R"({"success": true})"));
    EXPECT_EQ(call_submit(server.base_url(), "a", 1, 1, 10.0).outcome, CallOutcome::success);
    server.set_answer(SUBMIT, answer(200, R"({"success": false, "error": "no"})"));
    EXPECT_EQ(call_submit(server.base_url(), "a", 1, 1, 10.0).outcome, CallOutcome::declined);
    server.set_answer(SUBMIT, answer(200, R"({"error": "no"})"));
    EXPECT_EQ(call_submit(server.base_url(), "a", 1, 1, 10.0).outcome, CallOutcome::malformed_answer);
}

// Upload and fetch use the same path and differ by method, so one scripted answer serves both.
const std::string REPLAYS = "/api/replays";

// The replay's bytes go as padded standard base64 among the submission's own members; every
// byte value survives, NUL included.
TEST_F(ServiceCallTest, ReplayCallsHaveTheDocumentedShape) {
    // The length is given because the literal holds a NUL, where a plain C string would end.
    std::string bytes("VQRP\x01\x00", 6);
    // Adds each byte value once, 262 bytes in total. That is 87 groups of three and one byte over,
    // so the encoded text must end in padding.
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    server.set_answer(REPLAYS, answer(200, R"({"success": true, "verified": true, "replay": "AAAA"})"));
    EXPECT_EQ(call_upload_replay(server.base_url(), "Zo\xc3\xab \"Z\"", 800, 2, bytes, 4.0).outcome,
              CallOutcome::success);
    EXPECT_EQ(call_fetch_replay(server.base_url(), "Jo Ann\xc3\xa9+", 5.0).outcome, CallOutcome::success);

    const auto all = server.requests(REPLAYS);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].query, "");
    EXPECT_EQ(all[0].header("Content-Type"), "application/json");
    // Parsed for the replay member, whose long text is easier to compare alone; the order and form
    // of the members before it are checked on the raw body.
    const Json body = parse_json_text(all[0].body);
    EXPECT_EQ(all[0].body.rfind(R"({"nickname": "Zo\u00eb \"Z\"", "score": 800, "level": 2, "replay": ")", 0), 0u)
        << all[0].body;
    ASSERT_TRUE(body["replay"].is_string());
    // Compared with the shared encoder, so this shows that the bytes reach it whole, up to and
    // past each NUL.
    EXPECT_EQ(body["replay"].get<std::string>(), base64_encode(bytes));
    expect_no_headers_of_our_own(all[0], {"Content-Type", "Content-Length"});
    EXPECT_EQ(all[1].method, "GET");
    EXPECT_EQ(all[1].query, "nickname=Jo+Ann%C3%A9%2B");
    expect_no_headers_of_our_own(all[1], {});
}

// The upload reads only "success"; the fetch hands "replay" on as it came, for its caller to
// decode. A service without the calls answers 404 (or 405), which is a status like any other
// here: what it means is the submission's to decide.
TEST_F(ServiceCallTest, ReplayCallAnswersSortLikeTheOthers) {
    // Both calls get the same answer but may sort it differently. Only success alone sets them
    // apart: the upload is content with it, while the fetch needs a replay member and calls it
    // malformed.
    const struct {
        const char* name;
        int status;
        std::string body;
        CallOutcome upload, fetch;
    } cases[] = {
        {"verified", 200, R"({"success": true, "verified": true, "replay": "AAAA"})", CallOutcome::success,
         CallOutcome::success},
        {"success alone", 200, R"({"success": true})", CallOutcome::success, CallOutcome::malformed_answer},
        {"declined", 200, R"({"success": false, "error": "no"})", CallOutcome::declined, CallOutcome::declined},
        {"no such call", 404, R"({"success": false, "error": "Not found"})", CallOutcome::status_failure,
         CallOutcome::status_failure},
        {"wrong method", 405, "", CallOutcome::status_failure, CallOutcome::status_failure},
        {"does not reach the claim", 422, R"({"success": false, "error": "no"})", CallOutcome::status_failure,
         CallOutcome::status_failure},
        {"not JSON", 200, "<html></html>", CallOutcome::transport_failure, CallOutcome::transport_failure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_answer(REPLAYS, answer(c.status, c.body));
        const CallResult upload = call_upload_replay(server.base_url(), "Ann", 5, 1, "VQRP", 4.0);
        EXPECT_EQ(upload.outcome, c.upload);
        const CallResult fetch = call_fetch_replay(server.base_url(), "Ann", 5.0);
        EXPECT_EQ(fetch.outcome, c.fetch);
        // The status tells a missing call (404, 405) from a refused game (422), so it has to be
        // passed on unchanged.
        if (c.upload == CallOutcome::status_failure) {
            EXPECT_EQ(upload.status, c.status);
        }
        if (c.fetch == CallOutcome::success) {
            // Still the encoded text: decoding is left to the caller.
            EXPECT_EQ(fetch.payload, "AAAA");
        }
    }
    // With no service address both calls fail as transport failures instead of throwing.
    EXPECT_EQ(call_upload_replay("", "Ann", 5, 1, "VQRP", 4.0).outcome, CallOutcome::transport_failure);
    EXPECT_EQ(call_fetch_replay("", "Ann", 5.0).outcome, CallOutcome::transport_failure);
}

// Every way a fetch of a game to watch ends, in the words the watcher reads.
TEST_F(ServiceCallTest, FetchOfAGameToWatch) {
    // An empty game is not a failure: bytes is present with nothing in it and problem is empty.
    // 404 gets wording of its own, that no game is kept, while 503 is reported by its number.
    // Unpadded base64 is refused: the text that decodes with its final = fails without it.
    const struct {
        const char* name;
        int status;
        std::string body;
        // Absent when the fetch failed, which is the only way to tell that apart from a replay of
        // zero bytes.
        std::optional<std::string> bytes;
        std::string problem;
        // Set only when the answer gives a whole number. A score sent as text or a level of 1.5 is
        // dropped without spoiling the game, since the replay can be shown without them.
        std::optional<std::int64_t> score = std::nullopt, level = std::nullopt;  // as listed beside it
    } cases[] = {
        {"a game", 200, R"({"success": true, "nickname": "Ann", "score": 5, "level": 1, "replay": "VlFSUAE="})",
         "VQRP\x01", "", 5, 1},
        {"an empty game", 200, R"({"success": true, "replay": ""})", "", ""},
        {"a score and level that are not whole numbers", 200,
         R"({"success": true, "score": "5", "level": 1.5, "replay": "VlFSUAE="})", "VQRP\x01", ""},
        {"none kept", 404, R"({"success": false, "error": "none"})", std::nullopt, "no verified game of Ann"},
        {"busy", 503, "", std::nullopt, "the service answered 503"},
        {"declined", 200, R"({"success": false})", std::nullopt, "the service declined to hand out the game of Ann"},
        {"no replay member", 200, R"({"success": true})", std::nullopt,
         "the service's answer is not understood: answer has no \"replay\" member"},
        {"a replay that is not text", 200, R"({"success": true, "replay": 5})", std::nullopt,
         "the service's answer is not understood: \"replay\" is not text"},
        {"a replay that is not base64", 200, R"({"success": true, "replay": "VlFSUAE"})", std::nullopt,
         "the service's answer is not understood: \"replay\" is not base64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_answer(REPLAYS, answer(c.status, c.body));
        // Goes through the call, its sorting and the decoding in one step, and puts any failure
        // into problem instead of throwing.
        const FetchedReplay fetched = fetch_replay(server.base_url(), "Ann", 5.0);
        EXPECT_EQ(fetched.bytes, c.bytes);
        EXPECT_EQ(fetched.problem, c.problem);
        EXPECT_EQ(fetched.score, c.score);
        EXPECT_EQ(fetched.level, c.level);
    }
    // Same way to a dead address as above: the server is gone at the end of the block and only its
    // text remains.
    std::string closed_port;
    {
        TestServer gone;
        closed_port = gone.base_url();
    }
    const FetchedReplay unreachable = fetch_replay(closed_port, "Ann", 5.0);
    EXPECT_FALSE(unreachable.bytes);
    // The rest of the message is the transport's own and may vary, so only the beginning is fixed.
    EXPECT_EQ(unreachable.problem.rfind("the service cannot be reached: ", 0), 0u) << unreachable.problem;
}

}  // namespace
