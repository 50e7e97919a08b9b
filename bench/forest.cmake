# Triangulation: time growth on sparse generated networks and the total
# clique size of every method on the standard networks.
set(BX_BENCH_NETWORKS "${PROJECT_SOURCE_DIR}/../shared/bench-networks" CACHE PATH
  "Directory of the BIF networks the benchmarks read")
add_executable(triangulation_bench
  ${CMAKE_CURRENT_LIST_DIR}/triangulation_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/bif_reader.cpp
  $<TARGET_OBJECTS:engine_double>)
target_include_directories(triangulation_bench PRIVATE
  ${PROJECT_SOURCE_DIR}/engine ${PROJECT_SOURCE_DIR}/engine/include ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(triangulation_bench PRIVATE
  $<TARGET_PROPERTY:engine_double,INTERFACE_COMPILE_DEFINITIONS>
  BX_BENCH_NETWORKS_DEFAULT="${BX_BENCH_NETWORKS}")
target_compile_options(triangulation_bench PRIVATE ${BX_WARNINGS})
target_link_libraries(triangulation_bench PRIVATE benchmark::benchmark Threads::Threads ZLIB::ZLIB)
