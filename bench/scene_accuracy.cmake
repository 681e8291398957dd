# scene_accuracy: the accuracy on scene files, measured through the user's
# route. It needs no benchmark library, so every build has it; the program
# lands with the benchmarks in bench/.
find_package(nlohmann_json REQUIRED)
add_executable(scene_accuracy
  ${CMAKE_CURRENT_LIST_DIR}/scene_accuracy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kl_scene_plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kl_scene_route.cpp
)
target_link_libraries(scene_accuracy PRIVATE kl_sim kl_sensors kl_control nlohmann_json::nlohmann_json
  Boost::filesystem kl_project kl_warnings)
target_compile_definitions(scene_accuracy PRIVATE KL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  KL_BUILD_DIR="${PROJECT_BINARY_DIR}")
set_target_properties(scene_accuracy PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
# It runs the build's kltracker.
add_dependencies(scene_accuracy kltracker)
