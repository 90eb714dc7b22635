/*
 * Copies what the window shows of the server and of each handheld into plain value structs, field
 * by field, on the server's thread, so the window reads copies and never the server's own objects.
 * TakeServerSnapshot fills the server's fields, shares the device registry and the table-write
 * counters by shared pointer, and calls TakeClientSnapshot for each listed client. FindClient then
 * looks a client up in that copied list.
 */
#include "app/ServerSnapshot.h"

#include "base/DeviceRegistry.h"

#include "data/Zel_ODBCSession.h"
#include "server/WirelessClient.h"
#include "server/WirelessServer.h"

// Linear search over the copied list: the first client with this Id is returned, and nullptr when
// none matches.
const TClientSnapshot* TServerSnapshot::FindClient(uint64_t id) const {
    for (const TClientSnapshot& client : Clients)
        if (client.Id == id)
            return &client;
    return nullptr;
}

TClientSnapshot TakeClientSnapshot(const TZelWirelessClient& client) {
    TClientSnapshot shot;
    shot.Id = client.Id;
    shot.Title = client.GetTitle();
    shot.Address = client.GetAddress();
    shot.Description = client.Description;
    shot.UserName = client.PDAInfo.UserName;
    shot.SerialNumber = client.PDAInfo.SerialNumber;
    shot.Model = client.PDAInfo.Model;
    shot.OperatingSystem = client.PDAInfo.OperatingSystem;
    shot.Software = client.PDAInfo.Software;
    shot.SWVersion = client.PDAInfo.SWVersion;
    shot.MessagesOut = client.MessagesOut;
    shot.MessagesIn = client.MessagesIn;
    shot.BytesOut = client.BytesOut;
    shot.BytesIn = client.BytesIn;
    shot.ConnectTime = client.ConnectTime;
    shot.LastMessageTime = client.LastMessageTime;
    shot.SessionConnected = client.DatabaseConnected;
    shot.SessionNumber = client.PDASession.SessionNumber;
    shot.SessionName = client.PDASession.SessionName;
    shot.PluginName = client.PDASession.PluginName;
    shot.PluginVersion = client.PDASession.PluginVersion;
    // Without a session object, DSN and Tablename stay empty strings.
    if (client.Session) {
        shot.DSN = client.Session->DSN;
        shot.Tablename = client.Session->Tablename;
    }
    // A client with no server counts as not waiting.
    shot.WaitingForApproval = client.Server && client.Server->WaitingForApproval(client);
    return shot;
}

TServerSnapshot TakeServerSnapshot(const TZelWirelessServer& server, const std::string& statusText) {
    TServerSnapshot shot;
    shot.Exists = true;
    shot.Enabled = server.IsEnabled();
    shot.StatusText = statusText;
    shot.ServerName = server.ServerName;
    shot.DisabledMessage = server.DisabledMessage;
    shot.IPAddress = server.IPAddress;
    shot.Port = server.Port;
    shot.IniFilename = server.IniFilename;
    shot.StartTime = server.StartTime;
    shot.BytesSent = server.BytesSent;
    shot.BytesReceived = server.BytesReceived;
    // The generation first: a change between the two reads leaves it behind,
    // and the next copy (the server posts one for every change) catches up.
    shot.Devices = server.Devices;
    shot.TableWrites = server.TableWrites;
    shot.DevicesGeneration = server.Devices ? server.Devices->Generation() : 0;
    shot.DevicesWaiting = server.DevicesWaiting();
    // Reserves for every server entry, even though some may be skipped below.
    shot.Clients.reserve(server.Clients.size());
    // Null entries and clients whose Id is 0 are left out; the rest keep the order of
    // server.Clients.
    for (const auto& client : server.Clients)
        if (client && client->Id != 0)
            shot.Clients.push_back(TakeClientSnapshot(*client));
    return shot;
}
