// peer.h: the base of every object of the object interface that stands for
// an engine record: it holds the record's handle, and the engine's release
// hooks destroy it when the record is freed.
#ifndef BXAPI_PEER_H
#define BXAPI_PEER_H

namespace BXAPI::detail {

class Peer {
public:
    explicit Peer(void* handle) noexcept : handle_(handle) {}
    virtual ~Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void* handle() const noexcept { return handle_; }
    // Called when the record is freed before its object.
    void clearHandle() noexcept { handle_ = nullptr; }

private:
    void* handle_;
};

}  // namespace BXAPI::detail

#endif  // BXAPI_PEER_H
