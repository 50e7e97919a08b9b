// net_classes.cpp: NET class files: class blocks with their node and
// potential declarations, the class attributes inputs and outputs, and
// instance declarations with input and output bindings; the class loader
// that supplies classes the file instantiates but does not hold; and the
// completion of each class when its block closes, when the names that its
// inputs, outputs and bindings gave are resolved. A failed read deletes
// every class that it added to the collection.
#include "files/files.h"

#include <cstring>

namespace {

using node_t = _bx_node_structure;

bool is_keyword(const _bx_parse_data* record, const char* keyword) noexcept
{
    return std::strcmp(record->token_text, keyword) == 0;
}

// ---------------------------------------------------------------------------
// Pending names
//
// Inputs, outputs and input bindings name nodes that may be declared later
// in the class, so their names wait in a table of the parse (never in the
// records' user-data slots, which belong to the client) until the class
// closes.

// A name with the line where it was read.
struct pending_name {
    char* name;    // owned
    size_t line;

    void release() noexcept { _bx_free(name); }
};

// An input binding of an instance node: formal input = actual node.
struct pending_binding {
    node_t* instance;
    pending_name formal;
    pending_name actual;

    void release() noexcept
    {
        formal.release();
        actual.release();
    }
};

// A growing array of entries that release their names with it.
template <class Entry>
struct pending_list {
    Entry* entries = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    pending_list() = default;
    pending_list(const pending_list&) = delete;
    pending_list& operator=(const pending_list&) = delete;
    ~pending_list()
    {
        for (size_t i = 0; i < count; ++i) entries[i].release();
        _bx_free(entries);
    }

    // A new zeroed entry at the end; NULL with no_memory.
    Entry* add() noexcept
    {
        if (count == capacity) {
            const size_t wanted = capacity < 4 ? 4 : _bx_size_multiply(2, capacity);
            auto* grown = _bx_reallocate_array(entries, wanted);
            if (!grown) return nullptr;
            entries = grown;
            capacity = wanted;
        }
        entries[count] = Entry{};
        return &entries[count++];
    }
};

// Copies the text of the token just read, with its line. 0 or no_memory.
bx_error_t take_name(_bx_parse_data* record, pending_name* entry) noexcept
{
    entry->name = _bx_allocate_string(record->token_text);
    entry->line = record->line;
    return entry->name ? bx_error_none : bx_error_no_memory;
}

bx_error_t append_name(_bx_parse_data* record, pending_list<pending_name>* list) noexcept
{
    pending_name* entry = list->add();
    if (!entry) return bx_error_no_memory;
    return take_name(record, entry);
}

// What the parse keeps of the class being read.
struct class_block {
    _bx_domain_structure* home;
    pending_list<pending_name> inputs;
    pending_list<pending_name> outputs;
    bool inputs_given = false;
    bool outputs_given = false;
    pending_list<pending_binding> bindings;  // in the order read
};

// Sets the record's line to that of a pending name while it is resolved,
// so that messages point there; restores the line at the end of the scope.
class line_of_names {
public:
    explicit line_of_names(_bx_parse_data* record) noexcept : record_(record), saved_(record->line) {}
    ~line_of_names() { record_->line = saved_; }
    line_of_names(const line_of_names&) = delete;
    line_of_names& operator=(const line_of_names&) = delete;
    void at(const pending_name& name) noexcept { record_->line = name.line; }

private:
    _bx_parse_data* record_;
    size_t saved_;
};

// ---------------------------------------------------------------------------
// Completing a class

// Makes the pending inputs (or outputs) of a closed class its inputs
// (outputs), in the order written; making an output gives every instance
// of the class a clone of it.
bx_error_t create_interface(_bx_parse_data* record, class_block& block, bool outputs) noexcept
{
    _bx_domain_structure* home = block.home;
    const pending_list<pending_name>& names = outputs ? block.outputs : block.inputs;
    const char* role = outputs ? "output" : "input";
    line_of_names lines(record);
    for (size_t i = 0; i < names.count; ++i) {
        const pending_name& name = names.entries[i];
        lines.at(name);
        node_t* node = _bx_lookup_node(home, name.name, record);
        if (!node) return _bx_set_error(bx_error_parse);
        if ((outputs ? _bx_output_index(node) : _bx_input_index(node)) >= 0)
            return _bx_parse_fail(record, 0, "node `%s' specified as %s twice", name.name, role);
        if (outputs && _bx_input_index(node) >= 0)
            return _bx_parse_fail(record, 0, "node `%s' is specified both as input and as output", name.name);
        const bx_status_t status = outputs ? bx_node_add_to_outputs(node) : bx_node_add_to_inputs(node);
        if (status == bx_error_usage)
            return _bx_parse_fail(record, 0, "node `%s' is not a valid %s node", name.name, role);
        if (status) return _bx_report_api_error(record, static_cast<bx_error_t>(status));
    }
    return bx_error_none;
}

bx_error_t bind_input(_bx_parse_data* record, _bx_domain_structure* home, const pending_binding& binding,
                      line_of_names& lines) noexcept
{
    node_t* instance = binding.instance;
    _bx_domain_structure* class_ = instance->instance_part.class_;
    lines.at(binding.formal);
    node_t* formal = _bx_lookup_node(class_, binding.formal.name, record);
    if (!formal) return _bx_set_error(bx_error_parse);
    if (_bx_input_index(formal) < 0)
        return _bx_parse_fail(record, 0, "node `%s' is not an input parameter of class `%s'", binding.formal.name,
                              class_->class_name ? class_->class_name : "");
    if (bx_node_get_input(instance, formal))
        return _bx_parse_fail(record, 0, "input for node `%s' has been specified twice", binding.formal.name);
    lines.at(binding.actual);
    node_t* actual = _bx_lookup_node(home, binding.actual.name, record);
    if (!actual) return _bx_set_error(bx_error_parse);
    const bx_status_t status = bx_node_set_input(instance, formal, actual);
    if (status == bx_error_usage)
        return _bx_parse_fail(record, 0, "nodes `%s' and `%s' are not compatible", binding.formal.name,
                              binding.actual.name);
    if (status) return _bx_report_api_error(record, static_cast<bx_error_t>(status));
    return bx_error_none;
}

thread_local unsigned long t_bindings_resolved = 0;

// Resolves the pending names of a closed class: its inputs, then its
// outputs (which gives every instance of the class a clone of each), then
// the input bindings of its instance nodes, instance by instance in the
// order of the class's node list and pair by pair in the order written.
// Each instance's pairs were read in one run, the runs in the order the
// instances were made, and the class's node list holds the newest node
// first until the class is closed: so the runs are taken from the last back
// to the first, each pair once.
bx_error_t class_create_input_bindings(_bx_parse_data* record, class_block& block) noexcept
{
    if (bx_error_t failure = create_interface(record, block, /*outputs=*/false)) return failure;
    if (bx_error_t failure = create_interface(record, block, /*outputs=*/true)) return failure;
    line_of_names lines(record);
    const pending_binding* entries = block.bindings.entries;
    for (size_t end = block.bindings.count; end > 0;) {
        size_t start = end - 1;
        while (start > 0 && entries[start - 1].instance == entries[end - 1].instance) --start;
        for (size_t i = start; i < end; ++i) {
            ++t_bindings_resolved;
            if (bx_error_t failure = bind_input(record, block.home, entries[i], lines)) return failure;
        }
        end = start;
    }
    return _bx_set_error(bx_error_none);
}

// ---------------------------------------------------------------------------
// Class items

// `inputs` or `outputs` after its '=': "(" names ")".
bx_error_t parse_interface_list(_bx_parse_data* record, pending_list<pending_name>* list, bool* given,
                                const char* attribute) noexcept
{
    if (*given) return _bx_parse_fail(record, 0, "attribute `%s' defined twice", attribute);
    *given = true;
    if (bx_error_t failure = _bx_expect(record, '(')) return failure;
    for (;;) {
        const int token = _bx_next_token(record);
        if (token == ')') return bx_error_none;
        if (token != bx_token_name && token != bx_token_dotted_name)
            return _bx_parse_fail(record, token, "node name or `)' expected");
        if (bx_error_t result = append_name(record, list)) return _bx_set_error(result);
    }
}

// A class attribute, its name just read: node_size, inputs, outputs, or a
// user attribute with a string value.
bx_error_t parse_class_attribute(_bx_parse_data* record, class_block& block) noexcept
{
    const bool node_size = is_keyword(record, "node_size");
    const bool inputs = is_keyword(record, "inputs");
    const bool outputs = is_keyword(record, "outputs");
    if (bx_error_t failure = _bx_expect(record, '=')) return failure;
    bx_error_t status;
    if (node_size)
        status = _bx_parse_node_size(record);
    else if (inputs)
        status = parse_interface_list(record, &block.inputs, &block.inputs_given, "inputs");
    else if (outputs)
        status = parse_interface_list(record, &block.outputs, &block.outputs_given, "outputs");
    else
        status = _bx_parse_user_attribute(record, &block.home->attributes);
    if (status) return status;
    return _bx_expect(record, ';');
}

// Whether the class, which was in the given slot of the collection, is
// still one of its members: the class is not looked at, as it may be gone.
// Where nothing closed the gaps of the member array, a class stays in its
// slot, so the members are searched only after a reader moved them.
bool class_remains(_bx_cc_structure* collection, const _bx_domain_structure* class_, size_t slot) noexcept
{
    const bx_class_t wanted = _bx_domain_class(const_cast<_bx_domain_structure*>(class_));
    if (_bx_cc_slot_holds(collection, slot, wanted)) return true;
    bx_class_t* members = _bx_cc_members(collection);
    for (bx_class_t* member = members; member && *member; ++member)
        if (*member == wanted) return true;
    return false;
}

// The class of an instance declaration: from the collection, or else from
// the loader. NULL after the message "loading class `%s' failed".
_bx_domain_structure* instantiated_class(_bx_parse_data* record, class_block& block, bx_error_t* failure) noexcept
{
    _bx_cc_structure* collection = record->class_collection;
    bx_class_t found = bx_cc_get_class_by_name(collection, record->token_text);
    if (!found && record->class_loader) {
        // The loader sees the class being read: its links must be known to
        // form no cycle by then.
        if ((*failure = _bx_parse_check_links(record))) return nullptr;
        char* name = _bx_allocate_string(record->token_text);
        if (!name) {
            *failure = bx_error_no_memory;
            return nullptr;
        }
        const size_t home_slot = block.home->class_slot;
        record->class_loader(name, collection, record->handler_data);
        // A loader that deleted the class being read leaves nothing to read into.
        if (!class_remains(collection, block.home, home_slot)) {
            _bx_report(record, "loading class `%s' failed", name);
            _bx_free(name);
            *failure = _bx_set_error(bx_error_error);
            return nullptr;
        }
        found = bx_cc_get_class_by_name(collection, name);
        if (!found) *failure = _bx_parse_fail(record, 0, "loading class `%s' failed", name);
        _bx_free(name);
        return _bx_class_domain(found);
    }
    if (!found) *failure = _bx_parse_fail(record, 0, "loading class `%s' failed", record->token_text);
    return _bx_class_domain(found);
}

// Creates the instance node and names it.
node_t* create_instance(_bx_parse_data* record, _bx_domain_structure* home, _bx_domain_structure* class_,
                        const char* name, bx_error_t* failure) noexcept
{
    node_t* instance = bx_class_new_instance(_bx_domain_class(home), _bx_domain_class(class_));
    if (!instance) {
        const bx_error_t code = static_cast<bx_error_t>(bx_error_code());
        if (code == bx_error_cyclic_instance_hierarchy) {
            _bx_report(record, "adding class instance `%s' creates a cycle in the instance hierarchy", name);
            *failure = _bx_set_error(code);
        } else {
            *failure = _bx_report_api_error(record, code);
        }
        return nullptr;
    }
    const bx_status_t status = bx_node_set_name(instance, name);
    if (status == bx_error_twice) {
        _bx_report(record, "a node named `%s' already exists", name);
        *failure = _bx_set_error(bx_error_twice);
        return nullptr;
    }
    if (status) {
        *failure = _bx_report_api_error(record, static_cast<bx_error_t>(status));
        return nullptr;
    }
    return instance;
}

// Input bindings "X = A, Y = B", after the first token (given); ends at
// the ';' or ')' that follows them, returned in *end.
bx_error_t parse_input_bindings(_bx_parse_data* record, class_block& block, node_t* instance, int token,
                                int* end) noexcept
{
    for (bool first = true;; first = false) {
        if (token != bx_token_name)
            return _bx_parse_fail(record, token, "%s", first ? "name, `;', or `)' expected" : "name expected");
        pending_binding* binding = block.bindings.add();
        if (!binding) return _bx_set_error(bx_error_no_memory);
        binding->instance = instance;
        if (bx_error_t result = take_name(record, &binding->formal)) return _bx_set_error(result);
        if (bx_error_t failure = _bx_expect(record, '=')) return failure;
        token = _bx_next_token(record);
        if (token != bx_token_name && token != bx_token_dotted_name)
            return _bx_parse_fail(record, token, "name expected");
        if (bx_error_t result = take_name(record, &binding->actual)) return _bx_set_error(result);
        token = _bx_next_token(record);
        if (token == ';' || token == ')') {
            *end = token;
            return bx_error_none;
        }
        if (token != ',') return _bx_parse_fail(record, token, "`,', `;', or `)' expected");
        token = _bx_next_token(record);
    }
}

// Output bindings "O = out, P = other" up to ')': each names the
// instance's clone of an output of its class.
bx_error_t parse_output_bindings(_bx_parse_data* record, node_t* instance, _bx_domain_structure* class_) noexcept
{
    const char* class_name = class_->class_name ? class_->class_name : "";
    int token = _bx_next_token(record);
    if (token == ')') return bx_error_none;
    for (bool first = true;; first = false) {
        if (token != bx_token_name)
            return _bx_parse_fail(record, token, "%s", first ? "name or `)' expected" : "name expected");
        pending_name clone_name{nullptr, 0};
        if (bx_error_t result = take_name(record, &clone_name)) return _bx_set_error(result);
        std::unique_ptr<char, bx::detail::free_with<void, _bx_free>> owned(clone_name.name);
        if (bx_error_t failure = _bx_expect(record, '=')) return failure;
        token = _bx_next_token(record);
        if (token != bx_token_name) return _bx_parse_fail(record, token, "name expected");
        node_t* output = bx_class_get_node_by_name(_bx_domain_class(class_), record->token_text);
        if (!output)
            return _bx_parse_fail(record, 0, "class `%s' does not have a node named `%s'", class_name,
                                  record->token_text);
        node_t* clone = bx_node_get_output(instance, output);
        if (!clone)
            return _bx_parse_fail(record, 0, "node `%s' is not an output node in class `%s'", record->token_text,
                                  class_name);
        const bx_status_t status = bx_node_set_name(clone, clone_name.name);
        if (status == bx_error_twice) {
            _bx_report(record, "a node named `%s' already exists", clone_name.name);
            return _bx_set_error(bx_error_twice);
        }
        if (status) return _bx_report_api_error(record, static_cast<bx_error_t>(status));
        token = _bx_next_token(record);
        if (token == ')') return bx_error_none;
        if (token != ',') return _bx_parse_fail(record, token, "`,' or `)' expected");
        token = _bx_next_token(record);
    }
}

// "{ label = ...; position = (x y); key = "value"; }"
bx_error_t parse_instance_attributes(_bx_parse_data* record, node_t* instance) noexcept
{
    if (bx_error_t failure = _bx_expect(record, '{')) return failure;
    for (;;) {
        const int token = _bx_next_token(record);
        if (token == '}') break;
        if (token != bx_token_name) return _bx_parse_fail(record, token, "`}' or an attribute name expected");
        const bool label = is_keyword(record, "label");
        const bool position = is_keyword(record, "position");
        if (bx_error_t failure = _bx_expect(record, '=')) return failure;
        if (label) {
            const int value = _bx_next_token(record);
            if (value != bx_token_string) return _bx_parse_fail(record, value, "string expected");
            if (const bx_status_t status = bx_node_set_label(instance, record->token_text))
                return _bx_report_api_error(record, static_cast<bx_error_t>(status));
        } else if (position) {
            double coordinates[2] = {0.0, 0.0};
            if (bx_error_t failure = _bx_get_numbers(coordinates, 2, /*negatives_allowed=*/1, record)) return failure;
            (void)bx_node_set_position(instance, _bx_coordinate(coordinates[0], 0.0),
                                       _bx_coordinate(coordinates[1], 0.0));
        } else if (bx_error_t failure = _bx_parse_user_attribute(record, &instance->attributes)) {
            return failure;
        }
        if (bx_error_t failure = _bx_expect(record, ';')) return failure;
    }
    instance->attributes = _bx_reverse_attribute_list(instance->attributes);
    return _bx_set_error(bx_error_none);
}

// "instance I : C ( bindings ) { attributes }" after the keyword.
bx_error_t parse_instance(_bx_parse_data* record, class_block& block) noexcept
{
    int token = _bx_next_token(record);
    if (token != bx_token_name) return _bx_parse_fail(record, token, "name expected");
    std::unique_ptr<char, bx::detail::free_with<void, _bx_free>> name(_bx_allocate_string(record->token_text));
    if (!name) return bx_error_no_memory;
    if (bx_error_t failure = _bx_expect(record, ':')) return failure;
    token = _bx_next_token(record);
    if (token != bx_token_name) return _bx_parse_fail(record, token, "name expected");

    bx_error_t failure = bx_error_none;
    _bx_domain_structure* class_ = instantiated_class(record, block, &failure);
    if (!class_) return failure;
    node_t* instance = create_instance(record, block.home, class_, name.get(), &failure);
    if (!instance) return failure;

    if (bx_error_t missing = _bx_expect(record, '(')) return missing;
    token = _bx_next_token(record);
    if (token != ';' && token != ')')
        if (bx_error_t result = parse_input_bindings(record, block, instance, token, &token)) return result;
    if (token == ';')
        if (bx_error_t result = parse_output_bindings(record, instance, class_)) return result;
    return parse_instance_attributes(record, instance);
}

// The items of a class block up to its '}'.
bx_error_t parse_class_items(_bx_parse_data* record, class_block& block) noexcept
{
    for (;;) {
        const int token = _bx_next_token(record);
        if (token == '}') return bx_error_none;
        if (token != bx_token_name) return _bx_parse_fail(record, token, "unexpected token");
        bx_error_t status;
        if (_bx_is_node_keyword(record->token_text))
            status = _bx_parse_node_declaration(record);
        else if (is_keyword(record, "potential"))
            status = _bx_parse_potential(record);
        else if (is_keyword(record, "instance"))
            status = parse_instance(record, block);
        else if (is_keyword(record, "class"))
            status = _bx_parse_fail(record, token, "nested classes are not permitted");
        else
            status = parse_class_attribute(record, block);
        if (status) return status;
    }
}

// One class block after the keyword `class`: the class is made and named,
// its items read, and at its '}' it is completed.
bx_error_t parse_class_block(_bx_parse_data* record, const char* file_name) noexcept
{
    const int token = _bx_next_token(record);
    if (token != bx_token_name) return _bx_parse_fail(record, token, "class name expected");
    bx_class_t made = bx_cc_new_class(record->class_collection);
    if (!made) return _bx_report_api_error(record, static_cast<bx_error_t>(bx_error_code()));
    _bx_domain_structure* home = _bx_class_domain(made);
    record->home = home;
    const bx_status_t status = bx_class_set_name(made, record->token_text);
    if (status == bx_error_twice) {
        _bx_report(record, "a class with name `%s' already exists", record->token_text);
        return _bx_set_error(bx_error_twice);
    }
    if (status) return _bx_report_api_error(record, static_cast<bx_error_t>(status));
    if (file_name && !(home->file_name = _bx_copy_file_name(file_name))) return bx_error_no_memory;
    if (bx_error_t failure = _bx_expect(record, '{')) return failure;

    _bx_parse_forget_links(record);
    class_block block{home, {}, {}, false, false, {}};
    if (bx_error_t failure = parse_class_items(record, block))
        return _bx_parse_failure_after_links(record, failure);
    if (bx_error_t failure = _bx_parse_check_links(record)) return failure;
    if (record->error_count)
        return _bx_counted_failure(record);
    if (bx_error_t failure = class_create_input_bindings(record, block)) return failure;
    home->attributes = _bx_reverse_attribute_list(home->attributes);
    _bx_reorder_parsed_lists(home);
    return _bx_set_error(bx_error_none);
}

// The position of the first class that was added to the collection since
// the call began. Classes join a collection at the end of its member list
// and leave it without changing the order of the others, so the members
// from before the call come first, in their old order, and the added ones
// after them: a member is old when it is found, in order, among the
// members before the call, up to the first one that is not. So a class
// that the loader made at the address of one it deleted is still taken
// for a new one (at worst such a class is kept; an old class is never
// taken for a new one).
size_t first_added_class(_bx_cc_structure* collection, const bx_class_t* before) noexcept
{
    bx_class_t* members = _bx_cc_members(collection);
    size_t position = 0;
    for (; position < collection->count; ++position) {
        const bx_class_t* old = before;
        while (*old && *old != members[position]) ++old;
        if (!*old) break;
        before = old + 1;
    }
    return position;
}

// Deletes the classes that the call added, each time the first of them
// that nothing instantiates. 0, or error when some of them remain because
// instances of them remain.
bx_error_t delete_added_classes(_bx_cc_structure* collection, const bx_class_t* before) noexcept
{
    return _bx_cc_delete_classes_from(collection, first_added_class(collection, before));
}

// The parse of an open file under the C locale, with the clean-up of a
// failure.
bx_error_t parse_class_file(FILE* stream, const char* file_name, _bx_cc_structure* collection,
                            bx_class_loader_t loader, bx_parse_error_handler_t handler, void* data) noexcept
{
    // The members before the call identify the classes it adds, whatever
    // the loader adds or deletes meanwhile.
    const size_t count = collection->count;
    std::unique_ptr<bx_class_t, bx::detail::free_with<void, _bx_free>> before(
        _bx_allocate_array<bx_class_t>(_bx_size_add(count, 1)));
    if (!before) {
        std::fclose(stream);
        return bx_error_no_memory;
    }
    bx_class_t* members = _bx_cc_members(collection);
    for (size_t i = 0; i < count; ++i) before.get()[i] = members[i];
    before.get()[count] = nullptr;

    bx_error_t status;
    {
        bx::detail::c_locale_scope c_locale;
        status = c_locale.ok() ? _bx_parse_classes(stream, file_name, collection, loader, handler, data)
                               : static_cast<bx_error_t>(_bx_error_code);
    }
    if (std::fclose(stream) != 0 && !status) status = bx_error_io;
    if (status && delete_added_classes(collection, before.get())) status = bx_error_error;
    return _bx_set_error(status);
}

}  // namespace

bx_error_t _bx_parse_classes(FILE* stream, const char* file_name, _bx_cc_structure* collection,
                             bx_class_loader_t loader, bx_parse_error_handler_t handler, void* data) noexcept
{
    _bx_parse_data record;
    if (bx_error_t result = _bx_initialize_parse_data(&record, stream, nullptr, handler, data)) {
        _bx_free_parse_data(&record);
        return _bx_set_error(result);
    }
    record.class_collection = collection;
    record.class_loader = loader;
    bx_error_t status = bx_error_none;
    for (;;) {
        const int token = _bx_next_token(&record);
        if (token == bx_token_end) {
            if (record.error_count)
                status = _bx_counted_failure(&record);
            break;
        }
        if (token != bx_token_name || !is_keyword(&record, "class")) {
            status = _bx_parse_fail(&record, token, "expected `class' keyword");
            break;
        }
        if ((status = parse_class_block(&record, file_name))) break;
    }
    _bx_free_parse_data(&record);
    return _bx_set_error(status);
}

BX_API bx_status_t bx_net_parse_classes(const char* file_name, bx_class_collection_t collection,
                                        bx_class_loader_t loader, bx_parse_error_handler_t handler, void* data)
{
    BX_REQUIRE(file_name, bx_mark_status);
    BX_REQUIRE(collection, bx_mark_status);
    return bx::detail::call_status([&]() -> bx_error_t {
        FILE* stream = _bx_open_file(file_name, "r");
        if (!stream) return bx_error_io;
        return parse_class_file(stream, file_name, collection, loader, handler, data);
    });
}

namespace bx::detail {

unsigned long class_bindings_resolved() noexcept { return t_bindings_resolved; }

}  // namespace bx::detail
