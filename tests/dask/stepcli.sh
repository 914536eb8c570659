#!/bin/sh
# The tessily-cli the dask tests hand tessily-dask: the real one
# ($TESSILY_TEST_REAL_CLI), except that the first run of each step named in
# $TESSILY_TEST_STEPS does what the rule says, once (a mark in
# $TESSILY_TEST_MARKS says it was done). Rules are STEP:INDEX:ACTION,
# separated by commas; INDEX is - for the finish. ACTION is one of
#   kill-worker     the worker process that runs the step is killed, as a
#                   machine lost midway would be;
#   kill-scheduler  the scheduler (its pid in $TESSILY_TEST_MARKS/scheduler.pid)
#                   is killed, and the step then holds;
#   hold            the step does nothing until a signal ends it;
#   after           the step runs, then waits for a signal, and ends as it did.
# The mark of a rule is made once its moment has come: the test waits for it.
real=$TESSILY_TEST_REAL_CLI
marks=$TESSILY_TEST_MARKS
step=$1
index=-
for word in "$@"; do
    case $word in --index=*) index=${word#--index=} ;; esac
done

hold() {
    exec sleep 120 </dev/null >/dev/null 2>&1
}

old_ifs=$IFS
IFS=,
for rule in $TESSILY_TEST_STEPS; do
    IFS=$old_ifs
    want_step=${rule%%:*}
    rest=${rule#*:}
    want_index=${rest%%:*}
    action=${rest#*:}
    [ "$want_step" = "$step" ] && [ "$want_index" = "$index" ] || continue
    mark=$marks/$step$index.$action
    case $action in
    after)
        [ -e "$mark" ] && break
        "$real" "$@"
        status=$?
        sleeper=
        trap 'kill $sleeper 2>/dev/null; exit $status' INT TERM HUP
        sleep 120 </dev/null >/dev/null 2>&1 &
        sleeper=$!
        mkdir "$mark"
        wait $sleeper
        exit $status
        ;;
    *)
        mkdir "$mark" 2>/dev/null || break
        case $action in
        kill-worker) kill -9 "$PPID" ;;
        kill-scheduler) kill -9 "$(cat "$marks/scheduler.pid")" ;;
        esac
        hold
        ;;
    esac
done
exec "$real" "$@"
