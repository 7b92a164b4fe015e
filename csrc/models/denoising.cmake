tm_add_module(models.denoising TORCH SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/denoising_module.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dn_queries.cpp)
