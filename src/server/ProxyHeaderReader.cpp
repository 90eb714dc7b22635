/*
 * Reads a PROXY protocol header from a new socket and hands the result to Done once. ReadReady
 * peeks at the waiting bytes, lets ProxyHeaderTake decide how many belong to the header, receives
 * only those and parses all bytes gathered so far. A disconnect reports Invalid. m_finished guards
 * Finish, and TakeSocket and the destructor detach the callbacks.
 */
#include "server/ProxyHeaderReader.h"

#include "net/Zel_Socket.h"

#include <utility>

TProxyHeaderReader::TProxyHeaderReader(std::unique_ptr<TZel_Socket> socket, Done done)
    : m_socket(std::move(socket)), m_done(std::move(done)), m_balancer(m_socket->PeerAddress()) {
    m_socket->OnRead = [this](TZel_Socket*) { ReadReady(); };
    m_socket->OnDisconnect = [this](TZel_Socket*) {
        TProxyHeader gone;
        gone.Status = TProxyHeader::TStatus::Invalid;
        gone.Error = "connection ended before its PROXY protocol header was complete";
        Finish(gone);
    };
    m_socket->OnWrite = nullptr;
}

TProxyHeaderReader::~TProxyHeaderReader() {
    if (m_socket) {
        m_socket->OnRead = nullptr;
        m_socket->OnDisconnect = nullptr;
    }
}

std::unique_ptr<TZel_Socket> TProxyHeaderReader::TakeSocket() {
    if (m_socket) {
        m_socket->OnRead = nullptr;
        m_socket->OnDisconnect = nullptr;
    }
    return std::move(m_socket);
}

// Looks at what waits, takes what belongs to the header, and stops where
// the header ends; bytes that do not complete it are taken too, so that the
// socket does not report them again.
void TProxyHeaderReader::ReadReady() {
    TDeletionGuard guard(m_watch);
    char next[ZEL_MAX_PROXY_HEADER];
    while (!m_finished && m_socket) {
        // Only the room left under ZEL_MAX_PROXY_HEADER is offered to Peek; on return, waiting
        // holds the count that was peeked.
        int32_t waiting = static_cast<int32_t>(ZEL_MAX_PROXY_HEADER - m_have.size());
        if (!m_socket->Peek(next, waiting) || waiting == 0)
            return;
        int32_t take = static_cast<int32_t>(ProxyHeaderTake(m_have, std::string_view(next, size_t(waiting))));
        if (take == 0)
            return;
        // Receiving can run callbacks that free the reader, so nothing touches members once the
        // guard reports deletion.
        if (!m_socket->Recv(next, take) || guard.Deleted())
            return;
        m_have.append(next, static_cast<size_t>(take));
        const TProxyHeader header = ParseProxyHeader(m_have);
        if (header.Status != TProxyHeader::TStatus::Incomplete) {
            Finish(header);
            return;
        }
    }
}

void TProxyHeaderReader::Finish(const TProxyHeader& header) {
    if (std::exchange(m_finished, true))
        return;
    // A copy is called because done may free the reader, and with it m_done.
    const Done done = m_done;
    done(*this, header);
}
