tm_add_module(infer.tilerun
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tilerun_module.cpp ${CMAKE_CURRENT_LIST_DIR}/tilerun_sources.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tilerun_settings.cpp ${CMAKE_CURRENT_LIST_DIR}/tilerun_runs.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tilerun_tiled.cpp ${CMAKE_CURRENT_LIST_DIR}/tilerun_torch.cpp
  CORES tilerun geometry TORCH)
