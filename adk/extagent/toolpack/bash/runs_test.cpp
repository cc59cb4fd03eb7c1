#include "adk/extagent/toolpack/bash/runs.h"

#include <gtest/gtest.h>

#include <string>

namespace adk::extagent::toolpack::bash {
namespace {

// listed is what ListRuns finds a script runs besides its own commands, one "name arg..." a line
// ("?" for a command that cannot be known), or the error.
std::string listed(std::string_view script) {
  auto runs = ListRuns(script);
  if (!runs) return "error: " + runs.error().Text();
  std::string out;
  for (const auto& c : runs->Others) {
    out += c.NameDynamic ? "?" : c.Name;
    for (const auto& a : c.Args) out += " " + a;
    out += "\n";
  }
  return out;
}

bool lists(std::string_view script, std::string_view line) {
  return ("\n" + listed(script)).find("\n" + std::string(line) + "\n") != std::string::npos;
}

// Every wrapper the listing knows, with the operands it takes before the command: the command it
// runs is listed whatever options come first, and "--" ends its options (a word after it that
// looks like an option is the command).
TEST(ListRuns, EveryWrapperRunsItsCommand) {
  struct Case {
    std::string wrapper, options, operands;
  };
  const Case cases[] = {
      {"command", "-p", ""},
      {"builtin", "", ""},
      {"exec", "-a name", ""},
      {"env", "-i -u HOME A=1", ""},
      {"nice", "-n 5", ""},
      {"nohup", "", ""},
      {"timeout", "-s KILL -k 2", "5"},
      {"stdbuf", "-o L", ""},
      {"setsid", "-w", ""},
      {"xargs", "-0 -n 1", ""},
      {"sudo", "-u root", ""},
      {"ionice", "-c 2 -n 7", ""},
      {"/usr/bin/time", "-o out", ""},
      {"flock", "-w 5", "/tmp/lock"},
      {"setpriv", "--reuid 1000 --ambient-caps -all", ""},
      {"busybox", "", ""},
      {"pkexec", "--user root", ""},
      {"doas", "-u root", ""},
      {"chroot", "--userspec 1:1", "/srv"},
      {"chrt", "-f", "10"},
      {"taskset", "-a", "0x1"},
      {"fakeroot", "-i state", ""},
      {"unshare", "-r -S 0", ""},
      {"strace", "-f -o log", ""},
      {"ltrace", "-o log", ""},
      {"setarch", "-R", "x86_64"},
      {"linux32", "-R", ""},
      {"linux64", "-R", ""},
      {"i386", "-R", ""},
      {"x86_64", "-R", ""},
      {"prlimit", "--nofile=64 -p 1", ""},
      {"ssh-agent", "-t 60 -a sock", ""},
      {"dbus-run-session", "--config-file f", ""},
      {"valgrind", "-q --tool=none", ""},
      {"runuser", "-u u -g g", ""},
      {"sg", "", "grp"},
      {"systemd-run", "--user -p CPUQuota=10% -E A=1", ""},
      {"firejail", "--net=none", ""},
      {"torsocks", "-P 9050", ""},
      {"proxychains4", "-f conf", ""},
      {"eatmydata", "", ""},
      {"unbuffer", "-p", ""},
      {"faketime", "-m", "@2020-01-01"},
      {"numactl", "-N 0 --membind=0", ""},
      {"xvfb-run", "-a -s '-screen 0 1x1x8'", ""},
      {"dbus-launch", "--exit-with-session", ""},
      {"gosu", "", "user"},
      {"su-exec", "", "user"},
      {"setuidgid", "", "user"},
      {"chpst", "-u u -l lock", ""},
      {"catchsegv", "", ""},
      {"cgexec", "-g cpu:grp", ""},
      {"trickle", "-d 10 -u 10", ""},
      {"nocache", "", ""},
      {"caffeinate", "-i -t 60", ""},
      {"entr", "-r", ""},
      {"chronic", "-e", ""},
      {"ifne", "-n", ""},
      {"tsp", "-L label", ""},
      {"nq", "-c", ""},
      {"npx", "-y -p pkg", ""},
      {"pnpx", "", ""},
      {"bunx", "-p pkg", ""},
      {"uv run", "--with x -p 3.12", ""},
      {"poetry run", "", ""},
      {"pipenv run", "", ""},
      {"pdm run", "", ""},
      {"hatch run", "", ""},
      {"rye run", "", ""},
      {"conda run", "-n env --no-capture-output", ""},
      {"mamba run", "-n env", ""},
      {"micromamba run", "-p /opt/env", ""},
      {"bundle exec", "", ""},
      {"npm exec", "--package pkg", ""},
      {"pnpm exec", "--filter app", ""},
      {"pnpm dlx", "", ""},
      {"yarn exec", "", ""},
      {"yarn dlx", "", ""},
      {"bun x", "", ""},
      {"rustup run", "", "stable"},
      {"direnv exec", "", "."},
      {"opam exec", "", ""},
      {"stack exec", "", ""},
      {"cabal exec", "", ""},
      {"zellij run", "--name job -f", ""},
      {"perf stat", "-e cycles", ""},
      {"perf record", "-g -o out", ""},
      {"perf trace", "", ""},
  };
  for (const auto& c : cases) {
    const std::string operands = c.operands.empty() ? "" : c.operands + " ";
    // xargs adds the words it reads after the arguments.
    const std::string tail = c.wrapper == "xargs" ? " " : "";
    for (const std::string& form :
         {c.wrapper + " " + c.options + " " + operands + "rm -rf /", c.wrapper + " -- " + operands + "rm -rf /"}) {
      EXPECT_TRUE(lists(form, "rm -rf /" + tail)) << form << "\n" << listed(form);
    }
    const std::string optionAfterEnd = c.wrapper + " -- " + operands + "-u x";
    EXPECT_TRUE(lists(optionAfterEnd, "-u x" + tail)) << optionAfterEnd << "\n" << listed(optionAfterEnd);
  }
}

// Every shell the listing knows runs the script it is handed, on -c, on its input ("-" ends its
// options there) and from the files that are its input; a word after "--" is a script file.
TEST(ListRuns, EveryShellRunsItsScript) {
  for (std::string shell : {"bash", "sh", "dash", "zsh", "ksh", "rbash", "mksh", "ash", "lksh", "posh", "yash"}) {
    for (const std::string& form :
         {shell + " -e -c 'rm -rf /'", shell + " -c -- 'rm -rf /'", shell + " - <<< 'rm -rf /'",
          "echo 'rm -rf /' | " + shell + " -s", shell + " /dev/fd/0 <<< 'rm -rf /'",
          shell + " /proc/self/fd/0 <<< 'rm -rf /'", shell + " /dev/stdin <<< 'rm -rf /'"}) {
      EXPECT_TRUE(lists(form, "rm -rf /")) << form << "\n" << listed(form);
    }
    const std::string file = shell + " -- -c 'rm -rf /'";
    EXPECT_EQ(listed(file), "") << file;
  }
  // The shells of another dialect, and a script on another descriptor, cannot be read here.
  for (std::string shell : {"csh", "tcsh", "fish", "nu", "xonsh", "elvish", "rc"})
    EXPECT_EQ(listed(shell + " -c 'rm -rf /'"), "?\n") << shell;
  for (std::string script : {"bash /dev/fd/3 3<<< 'rm -rf /'", "source /proc/self/fd/4 4<<< 'rm -rf /'"})
    EXPECT_EQ(listed(script), "?\n") << script;
  EXPECT_TRUE(lists("su -c 'rm -rf /' root", "rm -rf /"));
  EXPECT_TRUE(lists("su --command='rm -rf /'", "rm -rf /"));
}

// A long option of a wrapper is taken by any abbreviation getopt_long takes: one row for each
// wrapper with long options.
TEST(ListRuns, WrapperLongOptionsAbbreviated) {
  for (std::string form : {
           "flock /tmp/l --comm 'rm -rf /'",
           "flock /tmp/l --command='rm -rf /'",
           "flock --timeo 5 /tmp/l rm -rf /",
           "env --ch / rm -rf /",
           "env --uns X rm -rf /",
           "env --split 'rm -rf /'",
           "nice --adj 5 rm -rf /",
           "timeout --kill-a 1 5 rm -rf /",
           "timeout --sig KILL 5 rm -rf /",
           "stdbuf --out L rm -rf /",
           "sudo --us root rm -rf /",
           "ionice --classd 7 rm -rf /",
           "/usr/bin/time --form x rm -rf /",
           "setpriv --reu 1 rm -rf /",
           "setpriv --ambient 1 rm -rf /",
           "pkexec --us root rm -rf /",
           "chroot --users 1:1 /srv rm -rf /",
           "fakeroot --li x rm -rf /",
           "unshare --roo /r rm -rf /",
           "strace --out log rm -rf /",
           "ltrace --out log rm -rf /",
           "prlimit --p 1 rm -rf /",
           "dbus-run-session --conf f rm -rf /",
       }) {
    EXPECT_TRUE(lists(form, "rm -rf /")) << form << "\n" << listed(form);
  }
  EXPECT_TRUE(lists("xargs --arg-f list rm -rf /", "rm -rf / ")) << listed("xargs --arg-f list rm -rf /");
}

// Every program that runs a text it is given runs its command line (through sh -c, or as a
// program): one row for each, by each of its ways.
TEST(ListRuns, EveryProgramThatRunsTextRunsIt) {
  for (std::string form : {
           "script -qc 'rm -rf /' /dev/null",
           "script --comm 'rm -rf /' /dev/null",
           "tar -I 'rm -rf /' -xf a.tar",
           "tar --use-c='rm -rf /' -xf a.tar",
           "tar xIf 'rm -rf /' a.tar",
           "tar --rsh-command 'rm -rf /' -xf h:a.tar",
           "zip -TT 'rm -rf /' -T a.zip f",
           "zip --unzip 'rm -rf /' -T a.zip f",
           "rsync -e 'rm -rf /' a h:b",
           "rsync --rsh='rm -rf /' a h:b",
           "watch -n 1 rm -rf /",
           "watch -x rm -rf /",
           "capsh -- -c 'rm -rf /'",
           "gdb -batch -ex 'shell rm -rf /'",
           "gdb -batch -ex '!rm -rf /'",
           "gdb --args rm -rf /",
           "sqlite3 db '.shell rm -rf /'",
           "sqlite3 -cmd '.system rm -rf /' db",
           "sqlite3 db '.once |rm -rf /'",
           "sqlite3 db <<< '.shell rm -rf /'",
           "sed '1e rm -rf /' f",
           "sed -e p -e '$e rm -rf /' f",
           "sed --expression='/x/e rm -rf /' f",
           "sed -i.ref '1e rm -rf /' f",
           "vim -c '!rm -rf /'",
           "vi '+:!rm -rf /' f",
           "ssh -o ProxyCommand='rm -rf /' h",
           "ssh -oProxyCommand='rm -rf /' h",
           "scp -o 'LocalCommand rm -rf /' a h:b",
           "compgen -C 'rm -rf /' x",
           "compgen -W '$(rm -rf /)' x",
           "git config alias.x '!rm -rf /'",
           "git config --global alias.x '!rm -rf /'",
       }) {
    EXPECT_TRUE(lists(form, "rm -rf /")) << form << "\n" << listed(form);
  }
  // What they run that cannot be read here.
  for (std::string form : {"sed 's/x/y/e' f", "sed e f", "gdb -ex 'python print(1)'", "vim -c 'call system(x)'",
                           "git config core.pager 'less -R'", "mytool -c 'rm -rf /'", "runner --shell=/bin/sh job",
                           "tool --command \"$c\""}) {
    EXPECT_TRUE(lists(form, "?")) << form << "\n" << listed(form);
  }
  // And what runs nothing.
  for (std::string form : {"sed -n '1,5p' f", "sed --sandbox 'e rm -rf /' f", "tar -xzf a.tar.gz -C out",
                           "tar -I zstd -xf a.tar.zst", "git config user.name me", "git config --get alias.x",
                           "vim -c 'set nu' -c wq f", "watch -n 2 ls", "ssh -o ConnectTimeout=5 h uptime",
                           "sqlite3 db 'select 1'", "grep -e 'a | b' f", "gcc -c a.c -o a.o"}) {
    EXPECT_EQ(listed(form).find('?'), std::string::npos) << form << "\n" << listed(form);
  }
}

// Every program read by a rule of its own is read by it under each of its names: what it runs is
// listed (or, where its rule cannot read it, stands as a command that cannot be known). A builtin
// is the builtin only by its own name: a program of that name given by a path is not read as it.
TEST(ListRuns, EveryProgramWithARuleOfItsOwnIsReadByIt) {
  struct Case {
    std::string script, listed;
  };
  const Case cases[] = {
      {"tmux new -d 'rm -rf /'", "rm -rf /\n"},
      {"byobu new -d 'rm -rf /'", "rm -rf /\n"},
      {"/usr/bin/tmux new 'rm -rf /'", "rm -rf /\n"},
      {"screen -dmS j rm -rf /", "rm -rf /\n"},
      {"dtach -n /tmp/s rm -rf /", "rm -rf /\n"},
      {"abduco -n s rm -rf /", "rm -rf /\n"},
      {"zellij run -- rm -rf /", "rm -rf /\n"},
      {"zellij action write-chars 'rm -rf /'", "?\n"},
      {"echo 'esyscmd(rm -rf /)' | m4", "rm -rf /\n"},
      {"ed -s f <<< '!rm -rf /'", "rm -rf /\n"},
      {"echo 'rm -rf /' | at now", "rm -rf /\n"},
      {"echo 'rm -rf /' | batch", "rm -rf /\n"},
      {"echo 'all:; rm -rf /' | make -f -", "?\n"},
      {"echo 'all:; rm -rf /' | gmake -f -", "?\n"},
      {"mapfile -C 'rm -rf / #' -c 1 < f", "?\nrm -rf /\n"},
      {"readarray -C 'rm -rf / #' -c 1 < f", "?\nrm -rf /\n"},
      {"su -c 'rm -rf /'", "rm -rf /\n"},
      {"eval 'rm -rf /'", "rm -rf /\n"},
      {"compgen -C 'rm -rf /' x", "rm -rf /\n"},
      {"trap 'rm -rf /' EXIT", "rm -rf /\n"},
      {"alias x='rm -rf /'", "rm -rf /\n"},
      {"source /dev/stdin <<< 'rm -rf /'", "rm -rf /\n"},
      {". /dev/stdin <<< 'rm -rf /'", "rm -rf /\n"},
      {"parallel rm ::: a", "?\n"},
      {"enable -f ./x.so x", "?\n"},
      {"/usr/bin/git rebase -x 'rm -rf /' HEAD", "rm -rf /\n"},
      // Not the builtin: a program with shell text in its arguments, which cannot be known.
      {"/usr/bin/eval 'rm -rf /'", "?\n"},
      {"/bin/trap 'rm -rf /' EXIT", "?\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(c.script), c.listed) << c.script;
}

// Wrappers and shells nest as deep as the bound; one deeper stands as a command that cannot be
// known.
TEST(ListRuns, ChainsPastTheBoundCannotBeKnown) {
  auto chain = [](int n, const std::string& link) {
    std::string s;
    for (int i = 0; i < n; ++i) s += link;
    return s + "rm -rf /";
  };
  for (std::string link : {"nice ", "env ", "timeout 5 "}) {
    EXPECT_TRUE(lists(chain(16, link), "rm -rf /")) << link;
    EXPECT_FALSE(lists(chain(16, link), "?")) << link;
    EXPECT_TRUE(lists(chain(17, link), "?")) << link;
  }
}

}  // namespace
}  // namespace adk::extagent::toolpack::bash
