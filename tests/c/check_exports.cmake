cmake_minimum_required(VERSION 3.20)
# Checks that each library exports only its interface: the C libraries only
# bx_ functions and the marker of their number type, every name under the
# symbol version of that type; the object-interface library no C function,
# the Java library only native methods. OBJAPI and JNATIVE are left out when
# not built.

# The names the library defines in its dynamic symbol table, or with ALL in
# its whole symbol table (hidden functions too). With EVERY_TYPE, symbols of
# every type count, unique (u) and indirect (i) ones included.
function(defined_symbols library out)
  set(table -D)
  if("ALL" IN_LIST ARGN)
    set(table)
  endif()
  set(types "TtDdBbRrVvWw")
  if("EVERY_TYPE" IN_LIST ARGN)
    set(types "A-Za-z")
  endif()
  execute_process(COMMAND nm ${table} --defined-only ${library} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${library}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [${types}] [^\n]+" lines "${text}")
  set(names)
  foreach(line ${lines})
    string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The names a C library of number type <type> (DOUBLE or SINGLE) exports,
# without their version: every one must carry the default version
# BXAPI_<type> (name@@BXAPI_<type>), and the library defines that version and
# no other.
function(versioned_exports library type out)
  execute_process(COMMAND nm -D --with-symbol-versions --defined-only ${library}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${library}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" lines "${text}")
  set(names)
  set(version_defined OFF)
  foreach(line ${lines})
    string(REGEX MATCH "^[0-9a-f]+ ([A-Za-z]) (.*)$" parts "${line}")
    set(symbol_type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    if(symbol_type STREQUAL "A" AND name STREQUAL "BXAPI_${type}")
      set(version_defined ON)
    elseif(name MATCHES "^([^@]+)@@BXAPI_${type}$")
      list(APPEND names ${CMAKE_MATCH_1})
    else()
      message(FATAL_ERROR "${library} exports ${name}, not under the version BXAPI_${type}")
    endif()
  endforeach()
  if(NOT version_defined)
    message(FATAL_ERROR "${library} does not define the version BXAPI_${type}")
  endif()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The base services, domains, nodes and names: every one must be exported.
set(BX_REQUIRED_EXPORTS
  bx_error_code bx_error_name bx_error_description
  bx_new_domain bx_domain_delete bx_domain_uncompile
  bx_domain_get_file_name bx_domain_get_filename bx_class_get_file_name
  bx_domain_new_node bx_class_new_node bx_node_delete
  bx_node_get_category bx_node_get_kind
  bx_node_get_domain bx_node_get_home_domain bx_node_get_home_class
  bx_domain_get_first_node bx_class_get_first_node bx_node_get_next
  bx_domain_set_node_size bx_domain_get_node_size bx_class_set_node_size bx_class_get_node_size
  bx_node_set_position bx_node_get_position bx_node_set_label bx_node_get_label
  bx_node_set_name bx_node_get_name bx_domain_get_node_by_name bx_class_get_node_by_name
  bx_domain_seed_random bx_domain_get_uniform_deviate bx_domain_get_normal_deviate
  bx_node_set_edge_constraint bx_node_get_edge_constraint
  # structure learning
  bx_domain_set_significance_level bx_domain_get_significance_level bx_node_get_data_independency
  bx_domain_learn_structure bx_domain_learn_chow_liu_tree
  # NPC learning
  bx_domain_learn_structure_npc bx_domain_undo_manual_decisions bx_uncertain_edge_manual_decision
  bx_node_add_pdag_parent bx_node_get_pdag_parents bx_node_get_pdag_neighbors
  bx_domain_get_first_ambiguous_region bx_ambiguous_region_get_next bx_ambiguous_region_get_edges
  bx_ambiguous_region_find_minimal_solutions bx_ambiguous_region_get_first_solution
  bx_solution_get_next bx_solution_get_edges bx_uncertain_edge_get_first_node
  bx_uncertain_edge_get_second_node bx_domain_decide_automatically
  # evidence, beliefs and d-separation
  bx_node_enter_finding bx_node_select_state bx_node_enter_value bx_node_retract_findings
  bx_domain_retract_findings bx_node_evidence_is_entered bx_node_likelihood_is_entered
  bx_node_is_instantiated bx_node_get_selected_state bx_node_get_entered_finding bx_node_get_entered_value
  bx_node_evidence_to_propagate bx_node_evidence_is_propagated bx_node_likelihood_is_propagated
  bx_node_is_consistent bx_node_get_propagated_finding bx_node_get_propagated_value
  bx_node_get_propagated_state bx_domain_evidence_to_propagate bx_domain_evidence_is_propagated
  bx_domain_likelihood_is_propagated bx_domain_cg_evidence_is_propagated bx_jt_evidence_to_propagate
  bx_jt_evidence_is_propagated bx_jt_likelihood_is_propagated bx_jt_cg_evidence_is_propagated
  bx_domain_equilibrium_is bx_jt_equilibrium_is bx_domain_evidence_mode_is bx_jt_evidence_mode_is
  bx_node_touch_table bx_node_get_belief bx_node_get_mean bx_node_get_variance
  bx_node_get_expected_utility bx_domain_get_expected_utility bx_node_get_value
  bx_domain_get_normalization_constant bx_domain_get_log_normalization_constant
  bx_node_get_distribution bx_table_compute_density bx_domain_get_marginal
  bx_clique_get_conflict bx_jt_get_conflict bx_domain_get_conflict bx_node_get_conflict_clique
  bx_node_get_entropy bx_node_get_mutual_information
  bx_domain_get_d_connected_nodes bx_domain_get_d_separated_nodes
  # edge reversal, node cloning and sensitivity analysis
  bx_node_reverse_edge bx_node_clone
  bx_domain_compute_sensitivity_data bx_node_compute_sensitivity_data
  bx_domain_get_sensitivity_set_by_output bx_domain_get_sensitivity_set
  bx_node_get_sensitivity_constants_by_output bx_node_get_sensitivity_constants
  # the junction forest and triangulation
  bx_domain_get_first_clique bx_clique_get_next bx_domain_get_number_of_cliques
  bx_clique_get_junction_tree bx_clique_get_members bx_clique_get_number_of_members
  bx_clique_get_number_of_neighbors bx_clique_get_neighbors bx_clique_get_probability_table
  bx_clique_get_utility_table bx_domain_get_first_junction_tree bx_jt_get_next bx_jt_get_root
  bx_jt_get_cliques bx_jt_get_total_size bx_jt_get_total_cg_size bx_node_get_junction_tree
  bx_domain_get_jt_cost bx_domain_triangulate bx_domain_triangulate_with_order
  bx_node_get_moral_neighbors bx_domain_get_elimination_order
  bx_domain_set_max_number_of_separators bx_domain_get_max_number_of_separators
  # classes, instances and runtime domains
  bx_new_class_collection bx_cc_add_domain bx_cc_new_class bx_cc_get_members
  bx_cc_get_class_by_name bx_cc_delete bx_class_delete bx_class_get_class_collection
  bx_class_set_name bx_class_get_name bx_node_add_to_inputs bx_node_remove_from_inputs
  bx_class_get_inputs bx_node_add_to_outputs bx_node_remove_from_outputs bx_class_get_outputs
  bx_class_set_user_data bx_class_get_user_data bx_cc_set_user_data bx_cc_get_user_data
  bx_class_new_instance bx_node_get_instance_class bx_class_get_instances bx_node_get_master
  bx_node_get_instance bx_node_get_output bx_node_set_input bx_node_unset_input bx_node_get_input
  bx_node_substitute_class bx_class_create_domain bx_node_get_source bx_domain_clone
  # compilation and propagation
  bx_domain_compile bx_domain_propagate bx_jt_propagate bx_clique_propagate
  bx_domain_reset_inference_engine bx_domain_initialize
  bx_domain_tables_to_propagate bx_jt_tables_to_propagate
  # models, experience and fading tables, adaptation, NET files
  bx_node_new_model bx_node_get_model bx_model_delete bx_model_get_nodes bx_model_get_size
  bx_model_get_expression bx_model_set_expression bx_model_set_number_of_samples_per_interval
  bx_model_get_number_of_samples_per_interval bx_node_get_experience_table bx_node_has_experience_table
  bx_node_get_fading_table bx_node_has_fading_table bx_domain_adapt
  bx_domain_learn_tables bx_domain_learn_class_tables bx_domain_get_log_likelihood bx_domain_get_AIC
  bx_domain_get_BIC bx_domain_set_log_likelihood_tolerance bx_domain_get_log_likelihood_tolerance
  bx_domain_set_max_number_of_em_iterations bx_domain_get_max_number_of_em_iterations
  bx_node_generate_table bx_domain_generate_tables bx_class_generate_tables
  bx_net_parse_domain bx_net_parse_domain_from_string bx_net_parse bx_net_parse_from_string
  # NET class files and the NET writer
  bx_net_parse_classes bx_domain_write_net bx_domain_save_as_net bx_class_save_as_net bx_cc_save_as_net
  # case data, case files and data files
  bx_domain_set_number_of_cases bx_domain_new_case bx_domain_get_number_of_cases bx_domain_set_case_count
  bx_domain_get_case_count bx_node_set_case_state bx_node_set_case_value bx_node_unset_case
  bx_node_case_is_set bx_node_get_case_state bx_node_get_case_value bx_domain_enter_case
  bx_domain_parse_case bx_domain_save_case bx_domain_parse_cases bx_domain_save_cases
  # influence diagrams
  bx_domain_update_policies bx_node_get_requisite_parents
  # KB files
  bx_domain_save_as_kb bx_domain_save bx_kb_load_domain bx_load_domain)

# The functions of the Java build alone: absent from the C libraries; the
# Java library holds them for its natives without exporting them.
set(BX_JAVA_ONLY_FUNCTIONS bx_node_get_convolution bx_node_get_total_impact bx_domain_get_convolution)

foreach(entry "${CAPI}=DOUBLE=double=single" "${CAPI_SINGLE}=SINGLE=single=double")
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 library)
  list(GET entry 1 type)
  list(GET entry 2 own)
  list(GET entry 3 other)
  versioned_exports(${library} ${type} names)
  if(NOT bx_${own}_precision_library IN_LIST names OR bx_${other}_precision_library IN_LIST names)
    message(FATAL_ERROR "${library} does not export the marker of its number type (${own}) alone")
  endif()
  foreach(name ${names})
    if(NOT name MATCHES "^bx_" AND NOT name MATCHES "^_(init|fini|edata|end|_bss_start)$")
      message(FATAL_ERROR "${library} exports ${name}")
    endif()
  endforeach()
  foreach(required ${BX_REQUIRED_EXPORTS})
    if(NOT required IN_LIST names)
      message(FATAL_ERROR "${library} does not export ${required}")
    endif()
  endforeach()
  foreach(java_only ${BX_JAVA_ONLY_FUNCTIONS})
    if(java_only IN_LIST names)
      message(FATAL_ERROR "${library} exports the Java build's ${java_only}")
    endif()
  endforeach()
endforeach()

if(OBJAPI)
  defined_symbols(${OBJAPI} names)
  foreach(name ${names})
    if(name MATCHES "^_?bx_")
      message(FATAL_ERROR "${OBJAPI} exports the engine's ${name}")
    endif()
  endforeach()
endif()

if(JNATIVE)
  defined_symbols(${JNATIVE} names EVERY_TYPE)
  foreach(name ${names})
    if(NOT name MATCHES "^Java_" AND NOT name MATCHES "^_(init|fini|edata|end|_bss_start)$")
      message(FATAL_ERROR "${JNATIVE} exports ${name}")
    endif()
  endforeach()
  defined_symbols(${JNATIVE} names ALL)
  foreach(java_only ${BX_JAVA_ONLY_FUNCTIONS})
    if(NOT java_only IN_LIST names)
      message(FATAL_ERROR "${JNATIVE} lacks ${java_only}")
    endif()
  endforeach()
endif()
