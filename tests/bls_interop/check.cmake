execute_process(COMMAND ${NODE} gen.mjs WORKING_DIRECTORY ${DIR} OUTPUT_FILE ${OUT}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen.mjs failed (${rc}); run scripts/setup to install its npm packages")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${DIR}/vectors.json
                RESULT_VARIABLE same)
if(NOT same EQUAL 0)
  message(FATAL_ERROR "vectors.json differs from what gen.mjs produces now: ${OUT}")
endif()
