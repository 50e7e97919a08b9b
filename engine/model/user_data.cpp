// user_data.cpp: the one client pointer of the domain (and class), node,
// clique, junction-tree, table, model and class-collection records. The
// engine stores it and never reads, saves, copies or frees what it points to.
#include "model/model.h"

#include "expressions/expressions.h"
#include "inference/inference.h"
#include "tables/tables.h"

namespace {

// Every record with a user-data slot answers the same way: a NULL record is
// the caller's mistake, anything else is stored or returned as it is.
template <class Record>
bx_status_t set_user_data(Record* record, void* data)
{
    BX_REQUIRE(record, bx_mark_status);
    record->user_data = data;
    return _bx_set_error(bx_error_none);
}

template <class Record>
void* get_user_data(Record* record)
{
    BX_REQUIRE(record, nullptr);
    _bx_error_code = bx_error_none;
    return record->user_data;
}

}  // namespace

BX_API bx_status_t bx_domain_set_user_data(bx_domain_t domain, void* data) { return set_user_data(domain, data); }
BX_API void* bx_domain_get_user_data(bx_domain_t domain) { return get_user_data(domain); }

BX_API bx_status_t bx_node_set_user_data(bx_node_t node, void* data) { return set_user_data(node, data); }
BX_API void* bx_node_get_user_data(bx_node_t node) { return get_user_data(node); }

BX_API bx_status_t bx_clique_set_user_data(bx_clique_t clique, void* data) { return set_user_data(clique, data); }
BX_API void* bx_clique_get_user_data(bx_clique_t clique) { return get_user_data(clique); }

BX_API bx_status_t bx_jt_set_user_data(bx_junction_tree_t jt, void* data) { return set_user_data(jt, data); }
BX_API void* bx_jt_get_user_data(bx_junction_tree_t jt) { return get_user_data(jt); }

BX_API bx_status_t bx_table_set_user_data(bx_table_t table, void* data) { return set_user_data(table, data); }
BX_API void* bx_table_get_user_data(bx_table_t table) { return get_user_data(table); }

BX_API bx_status_t bx_model_set_user_data(bx_model_t model, void* data) { return set_user_data(model, data); }
BX_API void* bx_model_get_user_data(bx_model_t model) { return get_user_data(model); }

// A class shares the domain's slot; a collection has its own.
BX_API bx_status_t bx_class_set_user_data(bx_class_t class_, void* data) { return set_user_data(_bx_class_domain(class_), data); }
BX_API void* bx_class_get_user_data(bx_class_t class_) { return get_user_data(_bx_class_domain(class_)); }

BX_API bx_status_t bx_cc_set_user_data(bx_class_collection_t collection, void* data) { return set_user_data(collection, data); }
BX_API void* bx_cc_get_user_data(bx_class_collection_t collection) { return get_user_data(collection); }
