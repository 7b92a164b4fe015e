tm_add_module(losses.criterion
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/criterion_module.cpp
          ${CMAKE_CURRENT_LIST_DIR}/criterion_config.cpp
          ${CMAKE_CURRENT_LIST_DIR}/criterion_layers.cpp
  TORCH)
