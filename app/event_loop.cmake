# The event loop's decisions and the start-up receipt: portable core code.
target_sources(quillmoor_core PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/event_loop.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/update_flow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/update_workers.cpp
  ${PROJECT_SOURCE_DIR}/updater/receipt.cpp)

if(QM_BUILD_TESTS)
  target_sources(core_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/event_loop_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/update_flow_test.cpp
    ${PROJECT_SOURCE_DIR}/updater/receipt_test.cpp)
endif()
