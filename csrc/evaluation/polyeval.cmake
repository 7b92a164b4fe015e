tm_add_module(evaluation.polyeval
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/polyeval/module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/polyeval/records.cpp
          ${CMAKE_CURRENT_LIST_DIR}/polyeval/numeric.cpp
          ${CMAKE_CURRENT_LIST_DIR}/polyeval/evaluator.cpp
          ${CMAKE_CURRENT_LIST_DIR}/polyeval/summary.cpp
  CORES eval geometry)
