# Writes the completion script of each shell as the agent prints it.
# cmake -DAGENT=<executable> [-DEMULATOR=<runner>] -DOUT=<dir> -P completions.cmake
file(MAKE_DIRECTORY "${OUT}")
# The start-up hook opens the log named by the configuration: keep it out of /etc.
file(WRITE "${OUT}/config.yml" "log_file: ${OUT}/completion.log\n")
foreach(pair "bash;kestrune-agent.bash" "zsh;_kestrune-agent" "fish;kestrune-agent.fish")
  list(GET pair 0 shell)
  list(GET pair 1 name)
  execute_process(
    COMMAND ${EMULATOR} "${AGENT}" completion ${shell} --config "${OUT}/config.yml"
    OUTPUT_FILE "${OUT}/${name}.tmp"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "kestrune-agent completion ${shell} failed: ${status}")
  endif()
  file(RENAME "${OUT}/${name}.tmp" "${OUT}/${name}")
endforeach()
