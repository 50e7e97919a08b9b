// release_hooks.cpp: the hooks through which the engine tells the object
// interface that it frees a record, so that the record's wrapper object is
// destroyed with it. Each wrapper lives in its record's user-data slot.
#include "model/model.h"

#include "peer.h"

namespace {

void destroy(void* wrapper, bool clear_handle) noexcept
{
    auto* peer = static_cast<BXAPI::detail::Peer*>(wrapper);
    if (clear_handle) peer->clearHandle();
    delete peer;
}

}  // namespace

void _bx_cpp_node_delete(void* wrapper) noexcept { destroy(wrapper, true); }
void _bx_cpp_clique_delete(void* wrapper) noexcept { destroy(wrapper, false); }
void _bx_cpp_jt_delete(void* wrapper) noexcept { destroy(wrapper, false); }
void _bx_cpp_class_delete(void* wrapper) noexcept { destroy(wrapper, true); }
void _bx_cpp_model_delete(void* wrapper) noexcept { destroy(wrapper, false); }
void _bx_cpp_table_delete(void* wrapper) noexcept { destroy(wrapper, false); }
