#pragma once

#include <QDateTime>

#include <functional>
#include <memory>
#include <string>

#include "net/DeletionGuard.h"
#include "net/ProxyHeader.h"

class TZel_Socket;

// A connection from a balancer until its PROXY protocol header is in: reads
// the header and not one byte after it, then reports it (read or refused).
// The handheld's own bytes stay in the socket for whoever takes it on.
class TProxyHeaderReader {
public:
    // Called once, with the header read or refused; the reader may be freed
    // from inside it (take the socket first to keep the connection).
    using Done = std::function<void(TProxyHeaderReader& reader, const TProxyHeader& header)>;

    TProxyHeaderReader(std::unique_ptr<TZel_Socket> socket, Done done);
    ~TProxyHeaderReader();
    TProxyHeaderReader(const TProxyHeaderReader&) = delete;
    TProxyHeaderReader& operator=(const TProxyHeaderReader&) = delete;

    std::unique_ptr<TZel_Socket> TakeSocket();
    // The balancer's address, as the connection came from it.
    const std::string& BalancerAddress() const { return m_balancer; }
    const QDateTime& Started() const { return m_started; }

private:
    void ReadReady();
    void Finish(const TProxyHeader& header);

    std::unique_ptr<TZel_Socket> m_socket;
    Done m_done;
    std::string m_balancer;
    QDateTime m_started = QDateTime::currentDateTime();
    std::string m_have;
    bool m_finished = false;
    TDeletionWatch m_watch;
};
