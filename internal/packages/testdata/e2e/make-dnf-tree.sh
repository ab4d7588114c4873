#!/bin/sh
# Builds a private RPM world under $1 for the end-to-end test: noarch packages made with
# rpmbuild, a repository made with createrepo_c holding an RHSA security advisory, old
# versions installed into an install root, and a wrapper named dnf (in $1/bin) that runs the
# real dnf against that root. Nothing outside $1 is written.
set -eu
exec 2>&1
top=$1
real_dnf=$(command -v dnf)
export HOME="$top/home"
mkdir -p "$HOME" "$top/old" "$top/repo" "$top/rpmbuild/recipes" "$top/root" "$top/repos.d" "$top/bin"

mkrpm() { # name version release outdir
  cat >"$top/rpmbuild/recipes/$1.rpmbuild" <<RECIPE
Name: $1
Version: $2
Release: $3
Summary: $1 for tests
License: MIT
BuildArch: noarch
%description
$1 for tests.
%install
mkdir -p %{buildroot}/usr/share/$1
echo $2-$3 >%{buildroot}/usr/share/$1/VERSION
%files
/usr/share/$1/VERSION
RECIPE
  rpmbuild --quiet --define "_topdir $top/rpmbuild" --define "_rpmdir $4" \
    --define '_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm' -bb "$top/rpmbuild/recipes/$1.rpmbuild" >/dev/null
}

# alpha: a plain update; beta: a security update; gamma: the repository has what is installed.
mkrpm alpha 1.0 1 "$top/old"
mkrpm beta 2.0 1 "$top/old"
mkrpm gamma 3.0 1 "$top/old"
mkrpm alpha 1.1 1 "$top/repo"
mkrpm beta 2.0 2 "$top/repo"
mkrpm gamma 3.0 1 "$top/repo"
createrepo_c -q "$top/repo"
cat >"$top/updateinfo.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<updates>
  <update from="test@example.invalid" status="stable" type="security" version="2.0">
    <id>RHSA-2024:0001</id>
    <title>Important: beta security update</title>
    <severity>Important</severity>
    <issued date="2024-01-01 00:00:00"/>
    <description>A fix.</description>
    <pkglist>
      <collection short="test">
        <name>test</name>
        <package name="beta" version="2.0" release="2" epoch="0" arch="noarch">
          <filename>beta-2.0-2.noarch.rpm</filename>
        </package>
      </collection>
    </pkglist>
  </update>
</updates>
XML
modifyrepo_c --mdtype=updateinfo "$top/updateinfo.xml" "$top/repo/repodata" >/dev/null
cat >"$top/repos.d/local.repo" <<REPO
[local]
name=local
baseurl=file://$top/repo
gpgcheck=0
enabled=1
REPO

options="--installroot=$top/root --setopt=reposdir=$top/repos.d --releasever=9"
# shellcheck disable=SC2086
"$real_dnf" $options -q -y install "$top"/old/*.rpm >/dev/null
{
  echo '#!/bin/sh'
  echo 'PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin; export PATH'
  echo "HOME='$top/home'; export HOME"
  echo "exec '$real_dnf' $options \"\$@\""
} >"$top/bin/dnf"
chmod 755 "$top/bin/dnf"
echo "dnf tree ready in $top"
