tm_add_module(infer.stitch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/state.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ops.cpp
          ${CMAKE_CURRENT_LIST_DIR}/records.cpp
          ${CMAKE_CURRENT_LIST_DIR}/inputs.cpp
          ${CMAKE_CURRENT_LIST_DIR}/results.cpp
          ${CMAKE_CURRENT_LIST_DIR}/stages.cpp
          ${CMAKE_CURRENT_LIST_DIR}/helpers.cpp
  CORES stitch geometry)
