package platform

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/pem"
	"fmt"
	"math/big"
	"net"
	"time"
)

// Authority is a throw-away certificate authority and the server certificate that it
// issued for "localhost" and 127.0.0.1. Clients trust it through CertPEM.
type Authority struct {
	CertPEM []byte          // the authority's certificate, PEM
	Server  tls.Certificate // chain: server certificate, then the authority's

	cert *x509.Certificate
	key  *ecdsa.PrivateKey
}

// The server's names: those that the platform's URLs and routes use.
var serverNames = certificateNames{dns: []string{"localhost"}, ips: []net.IP{net.IPv4(127, 0, 0, 1)}}

type certificateNames struct {
	dns []string
	ips []net.IP
}

// NewAuthority creates a fresh ECDSA authority and server certificate, valid from an
// hour ago for one day.
func NewAuthority() (*Authority, error) {
	now := time.Now()
	caKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return nil, err
	}
	caTemplate := &x509.Certificate{
		SerialNumber:          big.NewInt(1),
		Subject:               pkix.Name{CommonName: "sandbox platform CA"},
		NotBefore:             now.Add(-time.Hour),
		NotAfter:              now.Add(24 * time.Hour),
		KeyUsage:              x509.KeyUsageCertSign | x509.KeyUsageCRLSign,
		BasicConstraintsValid: true,
		IsCA:                  true,
		MaxPathLenZero:        true,
	}
	caDER, err := x509.CreateCertificate(rand.Reader, caTemplate, caTemplate, &caKey.PublicKey, caKey)
	if err != nil {
		return nil, err
	}
	caCert, err := x509.ParseCertificate(caDER)
	if err != nil {
		return nil, err
	}
	a := &Authority{
		CertPEM: pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: caDER}),
		cert:    caCert,
		key:     caKey,
	}
	if a.Server, err = a.issue(serverNames, now.Add(-time.Hour), now.Add(24*time.Hour)); err != nil {
		return nil, err
	}
	return a, nil
}

// issue makes a server certificate for names, valid from notBefore to notAfter, with the
// chain server certificate, authority's certificate.
func (a *Authority) issue(names certificateNames, notBefore, notAfter time.Time) (tls.Certificate, error) {
	serverKey, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return tls.Certificate{}, err
	}
	common := ""
	if len(names.dns) > 0 {
		common = names.dns[0]
	}
	serverTemplate := &x509.Certificate{
		SerialNumber: big.NewInt(2),
		Subject:      pkix.Name{CommonName: common},
		NotBefore:    notBefore,
		NotAfter:     notAfter,
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		DNSNames:     names.dns,
		IPAddresses:  names.ips,
	}
	serverDER, err := x509.CreateCertificate(rand.Reader, serverTemplate, a.cert, &serverKey.PublicKey, a.key)
	if err != nil {
		return tls.Certificate{}, err
	}
	return tls.Certificate{Certificate: [][]byte{serverDER, a.cert.Raw}, PrivateKey: serverKey}, nil
}

// The TLS faults of the state (State.TLSFault).
const (
	tlsFaultWrongName = "wrong-name"
	tlsFaultExpired   = "expired"
	tlsFaultUnknownCA = "unknown-ca"
)

var tlsFaults = []string{tlsFaultWrongName, tlsFaultExpired, tlsFaultUnknownCA}

func knownTLSFault(fault string) bool {
	if fault == "" {
		return true
	}
	for _, f := range tlsFaults {
		if f == fault {
			return true
		}
	}
	return false
}

// FaultyServer returns a server certificate that a client trusting CertPEM must refuse
// for the server's names, as the State's TLSFault asks: "wrong-name" names only
// "elsewhere.invalid"; "expired" ended a day ago; "unknown-ca" comes from another,
// throw-away authority. "" gives Server.
func (a *Authority) FaultyServer(fault string) (tls.Certificate, error) {
	now := time.Now()
	switch fault {
	case "":
		return a.Server, nil
	case tlsFaultWrongName:
		return a.issue(certificateNames{dns: []string{"elsewhere.invalid"}}, now.Add(-time.Hour), now.Add(24*time.Hour))
	case tlsFaultExpired:
		return a.issue(serverNames, now.Add(-48*time.Hour), now.Add(-24*time.Hour))
	case tlsFaultUnknownCA:
		other, err := NewAuthority()
		if err != nil {
			return tls.Certificate{}, err
		}
		return other.Server, nil
	}
	return tls.Certificate{}, fmt.Errorf("unknown TLS fault %q", fault)
}
