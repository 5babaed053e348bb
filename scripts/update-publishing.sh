# Sourced by the update demo and the booted-container test: a certificate chain
# made by openssl and update folders published for the daemon. The caller sets
# pki (a new folder), state, root, package, catalogue, product, deployer, python,
# publisher, and defines die.

# The chain's folder and the openssl configuration it is signed with.
pki_setup() {
    mkdir -p "$pki"
    cat >"$pki/ca.cnf" <<EOF
[ca]
default_ca = d
[d]
database = $pki/index.txt
new_certs_dir = $pki
serial = $pki/serial
default_md = sha1
policy = p
unique_subject = no
[p]
commonName = supplied
[authority]
basicConstraints = critical,CA:true
keyUsage = keyCertSign, cRLSign
[publisher]
basicConstraints = CA:false
EOF
    : >"$pki/index.txt"
    echo 01 >"$pki/serial"
}

certificate() { # name, common name, issuer (empty: self-signed), extensions
    local by=(-selfsign -keyfile "$pki/$1.key")
    [ -z "$3" ] || by=(-cert "$pki/$3.crt" -keyfile "$pki/$3.key")
    {
        openssl req -new -newkey rsa:2048 -nodes -keyout "$pki/$1.key" -subj "/CN=$2" \
            -out "$pki/$1.csr" &&
            openssl ca -batch -config "$pki/ca.cnf" "${by[@]}" -in "$pki/$1.csr" -out "$pki/$1.crt" \
                -startdate 20000101000000Z -enddate 20300101000000Z -extensions "$4" -notext
    } >>"$pki/openssl.log" 2>&1 || die "openssl: $(tail -n 5 "$pki/openssl.log")"
    echo "   $2: $(openssl x509 -in "$pki/$1.crt" -noout -issuer -startdate -enddate | paste -sd ' ')"
}

# publish VERSION DIR: the update folder of the package's version VERSION in DIR:
# the Info.plist that carries the version (where the daemon looks for it), the
# package with its deployer (the stand-in, installing the payload under the demo's
# root) and the payload, a manifest of every file signed by the publisher, and the
# catalogue.
publish() {
    local version=$1 dir=$2 pkg=$2/$package f
    mkdir -p "$pkg/Contents/MacOS" "$pkg/Contents/Resources/payload/opt/zelmor" \
        "$dir/Contents/Packages/ZelmorAV.mpkg/Contents"
    $python -c 'import plistlib, sys; plistlib.dump({"CFBundleVersion": sys.argv[2]}, open(sys.argv[1], "wb"))' \
        "$dir/Contents/Packages/ZelmorAV.mpkg/Contents/Info.plist" "$version"
    {
        echo '#!/bin/sh'
        echo '# The installation deployer: the stand-in copies the payload beside it.'
        # shellcheck disable=SC2016 # $0 is the deployer's own
        printf 'exec %q --install --payload "${0%%/Contents/MacOS/Rollsetter}/Contents/Resources/payload" --root %q\n' \
            "$deployer" "$root"
    } >"$pkg/Contents/MacOS/Rollsetter"
    chmod 0755 "$pkg/Contents/MacOS/Rollsetter"
    echo "$version" >"$pkg/Contents/Resources/payload/opt/zelmor/version"
    {
        echo "# $package $version"
        find "$dir" -type f ! -name manifest.dat ! -name "$catalogue" | LC_ALL=C sort |
            while IFS= read -r f; do
                local rel=${f#"$dir"/}
                printf '"%s" %s %s\n' "${rel//\//\\}" "$(stat -c %s "$f")" "$(sha1sum <"$f" | cut -d' ' -f1)"
            done
    } >"$state/body"
    openssl dgst -sha1 -sign "$pki/signer.key" -out "$state/signature" "$state/body"
    {
        cat "$state/body"
        echo "-----BEGIN SIGNATURE-----"
        openssl base64 -in "$state/signature"
        echo "-----END SIGNATURE-----"
        cat "$pki/signer.crt" "$pki/inter.crt"
    } >"$dir/manifest.dat"
    catalogue_of "$dir"
}
# The catalogue of every folder and file in the update folder DIR.
catalogue_of() {
    rm -f "$1/$catalogue"
    "$publisher" catalogue --folder "$1" --product "$product" --out "$state/catalogue"
    mv "$state/catalogue" "$1/$catalogue"
}
