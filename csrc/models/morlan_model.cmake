tm_add_module(models.morlan_model TORCH SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/morlan_model_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/morlan_model_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/morlan_model_groups.cpp)
