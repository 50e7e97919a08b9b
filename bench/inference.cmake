# Inference: compilation and propagation of the standard and of generated
# networks.
add_executable(inference_bench
  ${CMAKE_CURRENT_LIST_DIR}/inference_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/bif_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/support/node_table_stand_in.cpp
  $<TARGET_OBJECTS:engine_double>)
target_include_directories(inference_bench PRIVATE
  ${PROJECT_SOURCE_DIR}/engine ${PROJECT_SOURCE_DIR}/engine/include ${CMAKE_CURRENT_LIST_DIR}
  ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(inference_bench PRIVATE
  $<TARGET_PROPERTY:engine_double,INTERFACE_COMPILE_DEFINITIONS>
  BX_BENCH_NETWORKS_DEFAULT="${BX_BENCH_NETWORKS}")
target_compile_options(inference_bench PRIVATE ${BX_WARNINGS})
target_link_libraries(inference_bench PRIVATE benchmark::benchmark Threads::Threads ZLIB::ZLIB)
