#!/usr/bin/env python3
"""Writes the qv-es-query(8) man page (roff) from the agent's `--help-json` output read on stdin."""
import datetime
import json
import sys


def roff(text):
    """Text safe in a roff line: backslashes doubled, hyphens literal, no leading control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text[:1] in (".", "'"):
        text = "\\&" + text
    return text


def main():
    usage = json.load(sys.stdin)
    date = datetime.datetime.utcfromtimestamp(int(sys.argv[1]) if len(sys.argv) > 1 else 0).strftime("%Y-%m-%d")
    out = [
        f'.TH QV\\-ES\\-QUERY 8 "{date}" "qv-es-query {roff(usage["version"])}" "System Administration"',
        ".SH NAME",
        "qv\\-es\\-query \\- watch an Elasticsearch server's traffic and report its queries",
        ".SH SYNOPSIS",
        ".B qv\\-es\\-query",
        "[\\fIOPTION\\fR]...",
        ".br",
        ".B qv\\-es\\-query report",
        "\\fB\\-\\-binding\\fR=\\fIHOST:PORT\\fR [\\fIOPTION\\fR]... \\fICAPTURE\\fR...",
        ".SH DESCRIPTION",
        roff(usage.get("synopsis") or "A monitoring agent for Elasticsearch servers."),
        ".PP",
        "Every option can also be given as a key of a JSON configuration file "
        "(\\fI/etc/quorvane/qv\\-es\\-query.conf\\fR by default; // comments allowed) or as an environment "
        "variable QV_ followed by the option's name in upper case with hyphens turned into underscores. "
        "The command line wins over the environment, which wins over the files.",
        ".SH OPTIONS",
    ]
    for opt in usage["options"]:
        out.append(".TP")
        default = opt.get("default", "")
        head = f'\\fB\\-\\-{roff(opt["name"])}\\fR'
        if default not in ("", "false", "true"):
            head += f"=\\fI{roff(default)}\\fR"
        out.append(head)
        out.append(roff(opt.get("description", "")))
        if default:
            out.append(f"(default: {roff(default)})")
    out += [
        ".SH FILES",
        ".TP",
        "/etc/quorvane/qv\\-es\\-query.conf",
        "the configuration file the service reads",
        ".TP",
        "/usr/lib/qv\\-es\\-query/qv\\-dump",
        "the capture companion, the only program holding the raw\\-packet capability",
        ".SH EXIT STATUS",
        "0 normal end or termination signal; 1 configuration or start\\-up error; 2 a background task given up;"
        " 3 missing api\\-token; 4 network set\\-up failed; 5 another instance holds the lock;"
        " 7 the service's configuration could not be fetched; 9 not privileged for capture or a bad companion.",
        ".SH SEE ALSO",
        "systemctl(1), journalctl(1)",
    ]
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
