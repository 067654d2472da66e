# cmake -DFUZZER=... -DCORPUS=... -DSCRATCH=... -DRUNS=... -DMAX_LEN=... -P run_fuzzer.cmake
# One short run of a harness on its corpus: RUNS executions, seeds included,
# with new inputs written to a fresh SCRATCH folder rather than the corpus.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=${MAX_LEN} -print_final_stats=1 ${SCRATCH} ${CORPUS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result})")
endif()
