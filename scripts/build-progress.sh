# Sourced by scan.sh: reads a build's output and reports how far it got on stderr, one
# updating line on a terminal, a line per tenth otherwise; or, when ninja found nothing to
# do, says so, rather than leaving CMake's "[0/2] Re-checking globbed directories..." as
# the last word, which looks like a build that is stuck.

zorva_show_build_progress()
{
    local line done total percent lastTenth=-1 drawn=0

    while IFS= read -r line; do
        if [[ $line == "ninja: no work to do." ]]; then
            if [ -t 2 ]; then
                printf '\rzorva-scan is up to date\033[K\n' >&2
            else
                printf 'zorva-scan is up to date\n' >&2
            fi

            drawn=0
            continue
        fi

        [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
        done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
        percent=$(( done * 100 / total ))

        if [ -t 2 ]; then
            printf '\rBuilding zorva-scan: %d/%d steps (%d%%)\033[K' "$done" "$total" "$percent" >&2
            drawn=1
        elif (( done > 0 && percent / 10 > lastTenth )); then
            # Step 0 is CMake's check of its globs, also when nothing is to be built.
            lastTenth=$(( percent / 10 ))
            printf 'Building zorva-scan: %d/%d steps (%d%%)\n' "$done" "$total" "$percent" >&2
        fi
    done

    if (( drawn )); then
        printf '\n' >&2
    fi
}
