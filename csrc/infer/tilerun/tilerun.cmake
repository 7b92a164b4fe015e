tm_add_module(infer.tilerun
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/module.cpp ${CMAKE_CURRENT_LIST_DIR}/state.cpp ${CMAKE_CURRENT_LIST_DIR}/ops.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sources.cpp ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
          ${CMAKE_CURRENT_LIST_DIR}/runs.cpp ${CMAKE_CURRENT_LIST_DIR}/tiled.cpp
          ${CMAKE_CURRENT_LIST_DIR}/torch.cpp ${CMAKE_CURRENT_LIST_DIR}/blas_threads.cpp
          ${CMAKE_CURRENT_LIST_DIR}/checks.cpp
  CORES tilerun geometry TORCH OPENMP)
