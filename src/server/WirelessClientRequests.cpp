/*
 * Each handler hands ServeRequest two lambdas: run executes the query on the session, and reply
 * sets the reply's type and count. ServeRequest checks the request on the event loop and parses it
 * into a query. It then gives both lambdas to RunOnDatabase. Its finish step raises the work's
 * failure or moves the finished reply into SendMsg, sends it and raises OnChange.
 */
#include "base/Exception.h"
#include "base/Zel_EventLogger.h"
#include "data/Zel_ODBCSession.h"
#include "protocol/WirelessMessage.h"
#include "protocol/Zel_ODBCQuery.h"
#include "server/RequestCodec.h"
#include "server/WirelessClient.h"
#include "server/WirelessServer.h"

// The data requests: check length and state, parse the payload into a query,
// run it on the selected session and send the rows or the count.

namespace {

constexpr int kWindowedMinimum = 16; // row window
constexpr int kItemsMinimum = 13;    // one "WK"/"WF" item with an empty value

enum class RequestKind { Select, Count, Post, Delete };

struct RequestRule {
    const char* word;
    int minimum;
    bool rowWindow;
};

// Delete breaks out of the switch and takes the return after it, so its length error names
// "delete" rather than "pda delete".
RequestRule RuleOf(RequestKind kind) {
    switch (kind) {
    case RequestKind::Select:
        return {"pda select", kWindowedMinimum, true};
    case RequestKind::Count:
        return {"pda count", kWindowedMinimum, true};
    case RequestKind::Post:
        return {"pda post", kItemsMinimum, false};
    case RequestKind::Delete:
        break;
    }
    return {"delete", kItemsMinimum, false};
}

} // namespace

namespace {

// Parses the request on the event loop; runs it and builds the reply on a
// database worker (a select writes its rows into the reply as it reads
// them); sends the reply on the event loop.
template <typename Run, typename Reply>
void ServeRequest(TZelWirelessClient& client, RequestKind kind, Run run, Reply reply) {
    const RequestRule rule = RuleOf(kind);
    const int32_t count = client.ReadMsg.PayloadCount;
    // A delete with an empty payload passes the length check and parses no items. A count of 5
    // still raises "Invalid data packet received during delete [5] should be at least [13]".
    const bool emptyDelete = kind == RequestKind::Delete && count == 0;
    if (count < rule.minimum && !emptyDelete)
        throw Exception("Invalid data packet received during " + std::string(rule.word) + " [" +
                        std::to_string(count) + "] should be at least [" + std::to_string(rule.minimum) +
                        "]");
    // Length is checked before state, so a short packet on a connection without a selected session
    // reports the length error.
    if (client.State != csSessionSelected)
        throw Exception("Invalid session selected");
    // The server is told whether the request writes; any text it returns becomes the raised error.
    if (client.Server) {
        const std::string refusal =
            client.Server->RequestRefusal(client, kind == RequestKind::Post || kind == RequestKind::Delete);
        if (!refusal.empty())
            throw Exception(refusal);
    }

    // Query and answer are shared pointers because both lambdas keep them after ServeRequest has
    // returned, while the work runs on a worker.
    auto query = std::make_shared<TZel_Query>();
    const char* payload = client.ReadMsg.Payload.Data();
    // Position moves through the payload: the row window, when the rule has one, is read first and
    // the field items follow it.
    int position = 0;
    if (rule.rowWindow)
        ParseRowWindow(*query, payload, count, position);
    if (!emptyDelete)
        ParseFieldItems(*query, payload, count, position);
    if (GetVerbose())
        LogVerbose(client.GetTitle() + ": QueryParam: " + query->Param.LogText());

    // The reply is built in its own message on the worker and reaches SendMsg only in finish, on
    // the event loop.
    auto answer = std::make_shared<TZelWirelessMessageSend>();
    const bool writes = kind == RequestKind::Post || kind == RequestKind::Delete;
    client.RunOnDatabase(
        client.Session,
        writes ? TZelWirelessClient::TDatabaseWorkKind::Write : TZelWirelessClient::TDatabaseWorkKind::Read,
        [query, answer, run, reply](TZel_ODBCSession& session) {
            run(session, *query, *answer);
            reply(*answer, *query);
        },
        [query, answer](TZelWirelessClient& client, std::exception_ptr failure) {
            // On failure nothing is sent; the failure is raised again here on the event loop.
            if (failure)
                std::rethrow_exception(failure);
            if (GetVerbose())
                LogVerbose(client.GetTitle() + ": QueryResult: " + query->Result.LogText());
            client.SendMsg = std::move(*answer);
            client.SendFrame();
            if (client.OnChange)
                client.OnChange(&client);
        });
}

} // namespace

void TZelWirelessClient::HandleSelect() {
    ServeRequest(
        *this, RequestKind::Select,
        [](TZel_ODBCSession& session, TZel_Query& query, TZelWirelessMessageSend& msg) {
            // Only the rows that fit into one reply are read; the row numbers
            // in the reply tell the handheld where to continue.
            query.MaxReplyBytes = ZEL_MAX_PAYLOAD;
            // The select writes its rows straight into the answer while reading; reply only sets
            // the type afterwards.
            query.Reply = &msg;
            session.QuerySelect(query, false);
        },
        [](TZelWirelessMessageSend& msg, const TZel_Query&) { msg.MessageType = "PCDATA"; });
}

void TZelWirelessClient::HandleCount() {
    ServeRequest(
        *this, RequestKind::Count,
        [](TZel_ODBCSession& session, TZel_Query& query, TZelWirelessMessageSend&) {
            session.QueryCount(query);
        },
        [](TZelWirelessMessageSend& msg, const TZel_Query& query) {
            msg.MessageType = "PCCOUNT";
            // The count covers both ends of the range: StartRow 1 and EndRow 10 give 10.
            EncodeCount(msg, query.Result.EndRow - query.Result.StartRow + 1);
        });
}

void TZelWirelessClient::HandlePost() {
    ServeRequest(
        *this, RequestKind::Post,
        [](TZel_ODBCSession& session, TZel_Query& query, TZelWirelessMessageSend&) {
            session.QueryPost(query);
        },
        [](TZelWirelessMessageSend& msg, const TZel_Query& query) {
            msg.MessageType = "PCCOUNT";
            EncodeCount(msg, query.Result.EndRow - query.Result.StartRow + 1);
        });
}

void TZelWirelessClient::HandleDelete() {
    ServeRequest(
        *this, RequestKind::Delete,
        [](TZel_ODBCSession& session, TZel_Query& query, TZelWirelessMessageSend&) {
            session.QueryDelete(query);
        },
        [](TZelWirelessMessageSend& msg, const TZel_Query& query) {
            msg.MessageType = "PCCOUNT";
            // Unlike count and post, no 1 is added: StartRow 1 and EndRow 4 give 3.
            EncodeCount(msg, query.Result.EndRow - query.Result.StartRow);
        });
}
